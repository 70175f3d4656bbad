/*
 * Runs a broker server's accept loop. The serving thread attaches a listener, then serve takes one
 * keyed connection at a time and hands each to serve_connection. Meanwhile close, from another
 * thread, sets the closed flag and closes the shared listener to wake a blocked accept. The mutex
 * guards the listener pointer, and the condition variable lets wait_until_listening block until
 * attach runs.
 */
#include "tessovar/broker/broker_server.h"

#include "tessovar/core/errors.h"

namespace tessovar::broker {

void BrokerServeLoop::attach(std::shared_ptr<LocalListener> listener) {
  {
    std::lock_guard lock(mutex_);
    listener_ = std::move(listener);
  }
  attached_.notify_all();
}

void BrokerServeLoop::serve(const BrokerRequestHandler& handler, BrokerPlatform platform) {
  std::shared_ptr<LocalListener> listener;
  {
    std::lock_guard lock(mutex_);
    listener = listener_;
  }
  if (!listener) return;
  // A close that came before the listener was attached is seen here; one that comes later
  // finds the listener and wakes it.
  while (!closed_.load()) {
    std::optional<LocalConnection> connection;
    try {
      connection = listener->accept();
    } catch (const core::OsError&) {
      // A listener error after close is the expected wake-up and ends the loop quietly; otherwise
      // the error propagates.
      if (closed_.load()) break;
      throw;
    }
    if (!connection) break;
    serve_connection(*connection, handler, platform);
    // The connection closes here, whatever happened while serving it.
  }
}

void BrokerServeLoop::detach() noexcept {
  std::shared_ptr<LocalListener> listener;
  std::lock_guard lock(mutex_);
  listener = std::move(listener_);
  listener_.reset();
}

void BrokerServeLoop::close() noexcept {
  closed_.store(true);
  std::shared_ptr<LocalListener> listener;
  {
    std::lock_guard lock(mutex_);
    listener = listener_;
  }
  if (listener) listener->close();
}

void require_broker_key(const std::string& authkey, BrokerPlatform platform) {
  // The key is held as decoded bytes, so the 32-digit minimum becomes 16 bytes.
  if (authkey.size() < MIN_BROKER_AUTHKEY_HEX_CHARS / 2) {
    throw core::InvalidArgument(std::string(platform_word(platform)) +
                                " privileged broker auth key is missing or too short");
  }
}

std::optional<int> BrokerServeLoop::wait_until_listening(double timeout_seconds) const {
  std::unique_lock lock(mutex_);
  if (!attached_.wait_until(lock, deadline_after(timeout_seconds),
                            [this] { return listener_ != nullptr; })) {
    return std::nullopt;
  }
  return listener_->port();
}

}  // namespace tessovar::broker
