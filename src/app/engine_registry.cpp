/*
 * Gives every thread the same Engine and phone page: setters and getters share one mutex, and a
 * getter returns its own shared_ptr, which keeps the object alive after the lock is gone.
 */
#include "app/engine_registry.hpp"

#include "app/phone_page.hpp"
#include "engine/engine.hpp"

namespace kvd {

void EngineRegistry::register_engine(std::shared_ptr<Engine> engine) {
  std::lock_guard lock(mutex_);
  if (!engine_) engine_ = std::move(engine);
}

std::shared_ptr<Engine> EngineRegistry::get() const {
  std::lock_guard lock(mutex_);
  return engine_;
}

std::shared_ptr<WindowCommands> EngineRegistry::window_commands() const { return get(); }

void EngineRegistry::register_phone_page(std::shared_ptr<PhonePage> page) {
  std::lock_guard lock(mutex_);
  if (!phone_page_) phone_page_ = std::move(page);
}

std::shared_ptr<PhonePage> EngineRegistry::phone_page() const {
  std::lock_guard lock(mutex_);
  return phone_page_;
}

std::shared_ptr<LogSink> EngineRegistry::log() const { return get(); }

void EngineRegistry::let_go_at_end(std::chrono::milliseconds limit) const {
  // Waiting on a copy from get() leaves the mutex free, so others can use the registry meanwhile.
  if (const std::shared_ptr<Engine> engine = get()) {
    engine->let_go_before_end(Engine::KeysAfter::Dropped, limit);
  }
}

}  // namespace kvd
