// Debian's Chromium, headless, for the page tests (KVD_CHROMIUM names
// another), with its own background traffic (updates, sync) off.
import { chromium } from 'playwright-core';

export const CHROMIUM = process.env.KVD_CHROMIUM || '/usr/bin/chromium';

// executablePath: another way to start it (a wrapper that runs CHROMIUM
// somewhere else, say).
export function launchChromium(executablePath = CHROMIUM) {
  return chromium.launch({
    executablePath,
    args: ['--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-background-networking',
           '--disable-component-update', '--disable-sync'],
  });
}
