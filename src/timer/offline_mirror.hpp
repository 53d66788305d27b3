#pragma once
// The local mirror of the backend's timers: `handle_timer_action` applies one timer action
// (taken online or while the backend was out of reach) to the `timers` table, and
// `mirror_signed_in_user` keeps the signed-in user and their organization memberships in
// `users` and `team_members`, which every mirrored action resolves its member through.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/time_text.hpp"
#include "core/db_pool.hpp"
#include "core/dispatch.hpp"

namespace tarnu::timer {

enum class TimerAction : std::uint8_t { ACTIVE = 0, STOPPED = 1, PAUSED = 2, RESUME = 3 };

// "ACTIVE", "STOPPED", "PAUSED", "RESUME": the JSON text and the name in logs and errors.
std::string_view timer_action_name(TimerAction action);
// What the action leaves in `timers`.`status`: a resumed timer is simply active again.
std::string_view timer_action_status(TimerAction action);
// Exact, upper-case names only.
std::optional<TimerAction> parse_timer_action(std::string_view text);

struct TimerPayload {
  std::string id;  // empty or 8 bytes long: "no id given"
  std::string user_id;
  TimerAction action = TimerAction::ACTIVE;
  std::optional<std::string> note;
  std::optional<std::string> task_id;  // accepted for the caller's convenience, never used
  std::optional<std::string> start_time;
  std::optional<std::int64_t> total_seconds;
  std::optional<bool> is_resume;
};

// Reads the argument `payload` (an object, or an array of the eight fields in order);
// throws CommandError with the invalid-arguments text.
TimerPayload read_timer_payload(const core::Args& args);

inline constexpr std::string_view kTimerActionDone = "Timer action processed successfully.";

// Applies one action to `timers`. Each lookup and the final write take the pool's
// connection on their own. Returns kTimerActionDone; throws db::DataError with the failed
// step's text, in which case nothing was written.
std::string handle_timer_action(core::db::Pool& pool, const TimerPayload& payload, common::UtcTime now);

// The signed-in user as the page knows it after sign-in (the `me` object of the backend,
// passed as it is; other keys are ignored).
struct MirroredOrganization {
  std::string id;
  std::optional<std::string> name;
};
struct SignedInUser {
  std::string id;
  std::optional<std::string> email;
  std::optional<std::string> name;
  std::optional<std::string> active_organization_id;
  // None when the caller did not send the list: memberships are then only added, never
  // retired.
  std::optional<std::vector<MirroredOrganization>> organizations;
};

// Reads the argument `user`; throws CommandError with the invalid-arguments text.
SignedInUser read_signed_in_user(const core::Args& args);

// Upserts the user's row and one membership per organization (the active one included),
// in one transaction. Memberships of organizations no longer listed become 'inactive'.
// Throws db::DataError; on failure nothing is changed.
void mirror_signed_in_user(core::db::Pool& pool, const SignedInUser& user, common::UtcTime now);

// handle_timer_action, mirror_signed_in_user and remap_screenshot_timer_id_cmd.
void register_mirror_commands(core::CommandTable& table);

}  // namespace tarnu::timer
