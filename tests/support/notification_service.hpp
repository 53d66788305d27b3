#pragma once
// A recording notification service: owns org.freedesktop.Notifications on the session bus
// (over its own connection, served from its own thread) and keeps every Notify call.
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

typedef struct _GMainContext GMainContext;
typedef struct _GMainLoop GMainLoop;
typedef struct _GDBusConnection GDBusConnection;

namespace tarnu::testing {

struct NotifyCall {
  std::string app_name;
  std::uint32_t replaces_id = 0;
  std::string app_icon;
  std::string summary;
  std::string body;
  std::vector<std::string> actions;
  std::map<std::string, std::string> hints;  // string hints as they are, others printed
  std::int32_t timeout = 0;
};

class NotificationService {
 public:
  using Listener = std::function<void(const NotifyCall&)>;

  // `capabilities` answers GetCapabilities; a non-empty `fail_with` makes Notify answer
  // with that D-Bus error message. `listener`, when given, hears of each call as it is
  // recorded (on the service thread).
  explicit NotificationService(std::vector<std::string> capabilities = {"body"}, std::string fail_with = "",
                               Listener listener = {});
  ~NotificationService();
  NotificationService(const NotificationService&) = delete;
  NotificationService& operator=(const NotificationService&) = delete;

  std::vector<NotifyCall> calls() const;

  // Called on the service thread.
  void record(NotifyCall call);
  const std::vector<std::string>& capabilities() const { return capabilities_; }
  const std::string& fail_with() const { return fail_with_; }

 private:
  void run();

  std::vector<std::string> capabilities_;
  std::string fail_with_;
  Listener listener_;
  std::thread thread_;
  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  GDBusConnection* connection_ = nullptr;

  mutable std::mutex m_;
  std::condition_variable cv_;
  std::vector<NotifyCall> calls_;
  bool ready_ = false;
  std::string setup_error_;
};

}  // namespace tarnu::testing
