#pragma once

// Fakes of the Windows service facilities: a registry of keys and values that the test sets,
// and a service framework that hosts a service on the calling thread and records what the
// service reports. Both are safe to use from the run thread and a control thread at once.

#include <cerrno>
#include <chrono>
#include <exception>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tessovar/core/errors.h"
#include "tessovar/core/registry_values.h"
#include "tessovar/core/service_host.h"

namespace tessovar::test_support {

class FakeRegistry final : public core::Registry {
 public:
  // Adds (or replaces) a key with its values under HKEY_LOCAL_MACHINE.
  void set_key(const std::string& path, core::RegistryValues values = {}) {
    keys_[path] = std::move(values);
  }

  std::unique_ptr<core::RegistryKey> open_local_machine_key(std::string_view path) const override {
    const auto it = keys_.find(std::string(path));
    if (it == keys_.end()) {
      throw core::NotFound(ENOENT, "[WinError 2] The system cannot find the file specified");
    }
    return std::make_unique<Key>(it->second);
  }

 private:
  class Key final : public core::RegistryKey {
   public:
    explicit Key(core::RegistryValues values) : values_(std::move(values)) {}
    core::RegistryValue read_value(std::string_view name) const override {
      const auto it = values_.find(name);
      if (it == values_.end()) return std::monostate{};
      return it->second;
    }

   private:
    core::RegistryValues values_;
  };

  std::map<std::string, core::RegistryValues> keys_;
};

class FakeServiceFramework final : public core::ServiceFramework {
 public:
  struct Event {
    std::string source;
    std::string text;
  };

  // Hosts the service as the dispatcher does: reports it running, calls SvcDoRun on this
  // thread, then reports it stopped, with an error when SvcDoRun threw (kept in failure()).
  void run_service_dispatcher(core::ServiceBase& service) override {
    record_status("running");
    try {
      service.SvcDoRun();
      record_status("stopped");
    } catch (...) {
      std::lock_guard<std::mutex> lock(mutex_);
      failure_ = std::current_exception();
      statuses_.push_back("stopped-with-error");
    }
  }

  int handle_command(core::ServiceBase& /*service*/, core::ServiceCommand command,
                     std::ostream& /*out*/, std::ostream& /*err*/) override {
    std::lock_guard<std::mutex> lock(mutex_);
    commands_.push_back(command);
    return command_status_;
  }

  void report_stop_pending() noexcept override { record_status("stop-pending"); }

  void log_error_event(std::string_view source, std::string_view text) noexcept override {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.push_back({std::string(source), std::string(text)});
  }

  void set_command_status(int status) { command_status_ = status; }
  std::vector<std::string> statuses() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return statuses_;
  }
  std::vector<Event> events() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return events_;
  }
  std::vector<core::ServiceCommand> commands() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return commands_;
  }
  std::exception_ptr failure() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return failure_;
  }

 private:
  void record_status(std::string status) {
    std::lock_guard<std::mutex> lock(mutex_);
    statuses_.push_back(std::move(status));
  }

  mutable std::mutex mutex_;
  std::vector<std::string> statuses_;
  std::vector<Event> events_;
  std::vector<core::ServiceCommand> commands_;
  std::exception_ptr failure_;
  int command_status_ = 0;
};

// Runs the service under the fake dispatcher on a thread of its own, as the service control
// dispatcher does. The destructor stops the service if the test left it running.
template <typename Service>
class ServiceThread {
 public:
  ServiceThread(FakeServiceFramework& framework, Service& service)
      : service_(service), thread_([&framework, &service, this] {
          framework.run_service_dispatcher(service);
          finished_.set_value();
        }) {}
  ~ServiceThread() {
    if (!finishes_within(0)) service_.SvcStop();
    thread_.join();
  }
  ServiceThread(const ServiceThread&) = delete;
  ServiceThread& operator=(const ServiceThread&) = delete;

  bool finishes_within(double seconds) {
    return done_.wait_for(std::chrono::duration<double>(seconds)) == std::future_status::ready;
  }

 private:
  Service& service_;
  std::promise<void> finished_;
  std::future<void> done_ = finished_.get_future();
  std::thread thread_;
};

}  // namespace tessovar::test_support
