/*
 * Keeps the relay's routing tables under one mutex: online devices by ID (code digest, session,
 * controllers, last status, pending transfers), admitted controllers by session ID, upload tokens,
 * and held IDs of devices that left. Device and controller sessions are passed in to register,
 * admit, forward and close; each method changes the tables while locked, copies out the sessions
 * to notify and sends after unlocking. Wrong codes and unknown IDs are charged to the
 * AdmissionGuard, or to the cluster when one is set, which also decides which instance owns an ID.
 * Calls from a session the tables no longer name change nothing.
 */
#include "relay/shared_state.h"

#include <algorithm>

#include "relay/cluster.h"
#include "relay/controller_session.h"
#include "relay/device_session.h"
#include "relay/secrets.h"

namespace orvi::relay {

namespace {

// Tells a device a controller joined (control-request) or left (stop-control); controllerCount is
// the count after that change.
Json control_message(std::string_view type, const std::string& session_id, std::size_t count) {
  Json m;
  m["type"] = type;
  m["sessionId"] = session_id;
  m["controllerCount"] = count;
  return m;
}

SharedState::Admission admission(SharedState::Admission::Result result,
                                 std::chrono::milliseconds retry_after = {}) {
  SharedState::Admission a;
  a.result = result;
  a.retry_after = retry_after;
  return a;
}

SharedState::Registration registration(SharedState::Registration::Result result,
                                       std::chrono::milliseconds retry_after = {}) {
  SharedState::Registration r;
  r.result = result;
  r.retry_after = retry_after;
  return r;
}

}  // namespace

// The public URL may start empty and be set later with set_public_base_url; holds_ takes the hold
// time and the cap on held IDs.
SharedState::SharedState(const RelayConfig& config, Metrics& metrics, AdmissionGuard& guard,
                         FileStore& files, std::string public_base_url)
    : config_(config),
      metrics_(metrics),
      guard_(guard),
      files_(files),
      public_base_url_(std::move(public_base_url)),
      holds_(config.device_id_hold, config.max_held_device_ids) {}

// Charges the guess to both the client key and the device's key, so spreading guesses over many
// addresses still locks the device; the verdict is returned so callers can log after unlocking.
AdmissionGuard::WrongCode SharedState::wrong_code(const std::string& client_key,
                                                  const std::string& device_id,
                                                  Clock::time_point now) {
  auto w = guard_.record_wrong_code(client_key, device_key(device_id), now);
  if (w.over_budget) ++metrics_.wrong_codes_over_budget;
  if (w.budget_ran_out) ++metrics_.wrong_code_budget_spent;
  return w;
}

// Warns only on the guess that spent the budget; callers call it after releasing mutex_.
void SharedState::warn_if_budget_ran_out(const AdmissionGuard::WrongCode& w) const {
  if (!w.budget_ran_out) return;
  admission_log_.warn(
      "wrong-code-budget-spent",
      {{"perMinute", std::to_string(config_.lockout.wrong_codes_per_minute)},
       {"lockoutS",
        std::to_string(std::chrono::duration_cast<std::chrono::seconds>(config_.lockout.max_lockout)
                           .count())}});
}

// Caller holds mutex_. Binds the ID to its code for a while after the device leaves, passing how
// long it was online; the number hold() returns is added to the eviction metric.
void SharedState::hold_id(const std::string& device_id, const DeviceEntry& entry,
                          Clock::time_point now) {
  metrics_.device_id_holds_evicted +=
      holds_.hold(device_id, entry.code, now - entry.online_since, now);
  metrics_.device_ids_held = static_cast<std::int64_t>(holds_.size());
}

// Caller holds mutex_. Returns the entry only if it still names this very session, so a session
// that was replaced, or never registered, gets null and its late calls change nothing.
SharedState::DeviceEntry* SharedState::current_entry(const DeviceSession& device) {
  auto it = devices_.find(device.device_id());
  if (it == devices_.end() || it->second.session.get() != &device) return nullptr;
  return &it->second;
}

// Same rule for controllers: the entry under this session ID must point at this object.
SharedState::ControllerEntry* SharedState::current_controller(const ControllerSession& c) {
  auto it = controllers_.find(c.session_id());
  if (it == controllers_.end() || it->second.session.get() != &c) return nullptr;
  return &it->second;
}

// ---- devices

SharedState::Registration SharedState::register_device(const std::shared_ptr<DeviceSession>& device,
                                                       const std::string& device_id,
                                                       const std::string& code,
                                                       const std::string& client_key,
                                                       std::string status) {
  // With a cluster, the cluster decides the ID's binding and lock-outs instead of the local
  // tables.
  if (cluster_) return register_clustered(device, device_id, code, client_key, std::move(status));
  const auto now = guard_.now();
  // The digest is computed before locking, keeping the HMAC out of the critical section.
  const CodeDigest digest = code_digest(code);
  Registration out;
  std::shared_ptr<DeviceSession> replaced;
  std::vector<std::shared_ptr<ControllerSession>> controllers;
  AdmissionGuard::WrongCode wrong;
  {
    std::lock_guard lock(mutex_);
    auto it = devices_.find(device_id);
    // The code an ID is bound to: its online entry's, else a held one's, else none. A free ID
    // skips throttling and the code check entirely.
    const CodeDigest* bound = it != devices_.end() ? &it->second.code : holds_.find(device_id, now);
    if (bound) {
      // Taking over an online or held ID proves knowledge of its code, so it is throttled like
      // a controller's guess.
      auto wait = std::max(guard_.locked_for(client_key, now),
                           guard_.locked_for(device_key(device_id), now));
      // The wait is the longer of the client's and the device ID's lock-outs, e.g. 0 ms and 30 s
      // give 30 s.
      if (wait.count() > 0) {
        ++metrics_.device_registrations_refused;
        return registration(Registration::Result::locked_out, wait);
      }
      // A wrong code leaves out non-registered, so the install below is skipped; a right one falls
      // through and replaces the online session or reclaims the held ID.
      if (!digests_equal(digest, *bound)) {
        wrong = wrong_code(client_key, device_id, now);
        ++metrics_.device_registrations_refused;
        out = registration(Registration::Result::id_in_use, wrong.lockout);
      }
    }
    if (out.result == Registration::Result::registered) {
      out = install_device(device, device_id, digest, {}, std::move(status), now, replaced,
                           controllers);
    }
  }
  // Logging, the replaced session's notice and the controllers' pacing restart all happen after
  // unlocking.
  warn_if_budget_ran_out(wrong);
  finish_registration(replaced, controllers);
  return out;
}

// Caller holds mutex_. A new ID leaves the holds and gets a fresh entry. An online ID keeps its
// entry, controllers and online_since but gets the new session; the old session and the
// controllers are handed back for finish_registration to notify after unlocking.
SharedState::Registration SharedState::install_device(
    const std::shared_ptr<DeviceSession>& device, const std::string& device_id,
    const CodeDigest& code, const std::string& connection, std::string status,
    Clock::time_point now, std::shared_ptr<DeviceSession>& replaced,
    std::vector<std::shared_ptr<ControllerSession>>& controllers) {
  Registration out = registration(Registration::Result::registered);
  auto it = devices_.find(device_id);
  if (it == devices_.end()) {
    // A new ID, or a held one coming back with its code.
    holds_.release(device_id);
    metrics_.device_ids_held = static_cast<std::int64_t>(holds_.size());
    DeviceEntry entry;
    entry.session = device;
    entry.code = code;
    entry.connection = connection;
    entry.online_since = now;
    entry.last_status = std::move(status);
    devices_.emplace(device_id, std::move(entry));
    ++metrics_.devices_online;
    return out;
  }
  DeviceEntry& entry = it->second;
  replaced = std::exchange(entry.session, device);
  entry.connection = connection;
  entry.last_status = std::move(status);
  // frame_acknowledged forwards only IDs above last_ack, so keeping the old value would silence
  // acknowledgements if the new session numbers its frames from lower values.
  entry.last_ack = 0;
  // Pending transfers belonged to the old session; later status messages for them are dropped.
  entry.transfers.clear();
  controllers = entry.controllers;
  out.result = Registration::Result::replaced;
  for (const auto& c : controllers) out.controller_sessions.push_back(c->session_id());
  return out;
}

// The old session is told server-replaced before it is closed; both go through its strand in that
// order.
void SharedState::finish_registration(
    const std::shared_ptr<DeviceSession>& replaced,
    const std::vector<std::shared_ptr<ControllerSession>>& controllers) {
  if (replaced) {
    Json m;
    m["type"] = "server-replaced";
    replaced->send(shared_wire(m));
    replaced->close(CLOSE_NORMAL, "replaced by a new connection");
  }
  for (const auto& c : controllers) c->restart_pacing();
}

SharedState::Registration SharedState::register_clustered(
    const std::shared_ptr<DeviceSession>& device, const std::string& device_id,
    const std::string& code, const std::string& client_key, std::string status) {
  // Nothing is registered unchecked: without Redis the ID's binding and lock-outs are unknown.
  const auto wait = cluster_->locked_for(client_key, device_key(device_id));
  // No answer from the cluster refuses the registration as unavailable rather than register an
  // unchecked ID.
  if (!wait) {
    ++metrics_.device_registrations_refused;
    return registration(Registration::Result::unavailable);
  }
  if (wait->count() > 0) {
    ++metrics_.device_registrations_refused;
    return registration(Registration::Result::locked_out, *wait);
  }
  const CodeDigest digest = code_digest(code);
  // A per-registration tag of 16 hex chars; lease renewal, release and replacement notices name it
  // so they act on this registration only.
  const std::string connection = random_hex(8);
  const auto claim = cluster_->claim_device(device_id, digest, connection);
  if (!claim) {
    ++metrics_.device_registrations_refused;
    return registration(Registration::Result::unavailable);
  }
  // A refused claim means the ID is bound to another code; it costs a wrong-code charge in the
  // cluster, whose lock-out becomes retry_after.
  if (!claim->registered) {
    ++metrics_.device_registrations_refused;
    return registration(Registration::Result::id_in_use, cluster_wrong_code(client_key, device_id));
  }
  // A previous holder on another instance is told to drop its session; one on this instance is
  // replaced locally by install_device.
  if (!claim->previous_instance.empty() && claim->previous_instance != cluster_->instance_id()) {
    cluster_->tell_replaced(claim->previous_instance, device_id, claim->previous_connection);
  }
  Registration out;
  std::shared_ptr<DeviceSession> replaced;
  std::vector<std::shared_ptr<ControllerSession>> controllers;
  {
    std::lock_guard lock(mutex_);
    out = install_device(device, device_id, digest, connection, std::move(status), guard_.now(),
                         replaced, controllers);
  }
  finish_registration(replaced, controllers);
  return out;
}

// If the cluster cannot record the guess, no wait is advised (0 ms); otherwise metrics and the
// warning follow the local path.
milliseconds SharedState::cluster_wrong_code(const std::string& client_key,
                                             const std::string& device_id) {
  auto w = cluster_->record_wrong_code(client_key, device_key(device_id));
  if (!w) return milliseconds(0);
  if (w->over_budget) ++metrics_.wrong_codes_over_budget;
  if (w->budget_ran_out) ++metrics_.wrong_code_budget_spent;
  warn_if_budget_ran_out(*w);
  return w->lockout;
}

// Only for a current session. Connection and code are copied out so the cluster calls run without
// mutex_.
void SharedState::renew_lease(const DeviceSession& device) {
  std::string connection;
  CodeDigest code{};
  {
    std::lock_guard lock(mutex_);
    DeviceEntry* entry = current_entry(device);
    if (!entry) return;
    connection = entry->connection;
    code = entry->code;
  }
  const auto renewal = cluster_->renew_device(device.device_id(), connection);
  // A renewed lease or no answer keeps the device; a missing lease is claimed again with the same
  // code and connection, and only a refused claim, or any other renewal answer, drops the device
  // here.
  if (!renewal || *renewal == Cluster::Renewal::renewed) return;  // without Redis: carry on
  if (*renewal == Cluster::Renewal::missing) {
    // Redis lost it (a restart without persistence): register again.
    auto claim = cluster_->claim_device(device.device_id(), code, connection);
    if (!claim || claim->registered) return;
  }
  device_replaced_elsewhere(device.device_id(), connection);
}

// Acts only if the entry still carries the same connection tag, so a notice about an older
// registration cannot drop a newer session of the same ID.
void SharedState::device_replaced_elsewhere(const std::string& device_id,
                                            const std::string& connection) {
  std::shared_ptr<DeviceSession> device;
  {
    std::lock_guard lock(mutex_);
    auto it = devices_.find(device_id);
    if (it == devices_.end() || it->second.connection != connection) return;
    device = it->second.session;
  }
  log_.info("replaced-elsewhere", {{"device", device_id}});
  // Its controllers go with device-offline and find the device at its new instance.
  device->replaced();
}

// Re-claims every local device after the cluster comes back, from a snapshot taken under mutex_ so
// the cluster calls run unlocked. A refused claim drops the local session; a claim that took the
// ID from another instance tells that instance.
void SharedState::cluster_recovered() {
  struct Local {
    std::string id;
    CodeDigest code;
    std::string connection;
  };
  std::vector<Local> locals;
  {
    std::lock_guard lock(mutex_);
    for (const auto& [id, entry] : devices_) locals.push_back({id, entry.code, entry.connection});
  }
  for (const auto& d : locals) {
    auto claim = cluster_->claim_device(d.id, d.code, d.connection);
    if (!claim) return;  // down again; the next recovery tries again
    if (!claim->registered) {
      device_replaced_elsewhere(d.id, d.connection);
    } else if (!claim->previous_instance.empty() &&
               claim->previous_instance != cluster_->instance_id()) {
      cluster_->tell_replaced(claim->previous_instance, d.id, claim->previous_connection);
    }
  }
  log_.info("devices-registered-again", {{"devices", std::to_string(locals.size())}});
}

// In a cluster, tokens start with this instance's ID and a dot, e.g. instance i1 gives i1. before
// the random hex; alone they carry no prefix.
std::string SharedState::token_prefix() const {
  return cluster_ ? cluster_->instance_id() + "." : std::string();
}

// Removing the device also removes every controller entry and upload token of its viewers, so
// their uploads fail and their own controller_closed later finds nothing; the count metrics are
// adjusted here for all of them.
void SharedState::device_closed(const DeviceSession& device) {
  std::vector<std::shared_ptr<ControllerSession>> orphans;
  std::string connection;
  {
    std::lock_guard lock(mutex_);
    DeviceEntry* entry = current_entry(device);
    if (!entry) return;  // replaced, or never registered
    orphans = std::move(entry->controllers);
    for (const auto& c : orphans) {
      auto it = controllers_.find(c->session_id());
      if (it != controllers_.end()) {
        upload_tokens_.erase(it->second.upload_token);
        controllers_.erase(it);
      }
    }
    // With a cluster the ID is released in the cluster under its connection tag; alone it is held
    // locally with its code.
    if (cluster_) {
      connection = entry->connection;
    } else {
      hold_id(device.device_id(), *entry, guard_.now());
    }
    devices_.erase(device.device_id());
    --metrics_.devices_online;
    metrics_.controllers_connected -= static_cast<std::int64_t>(orphans.size());
  }
  // The ID stays bound to its code in Redis for the hold time, as here without a cluster.
  if (cluster_) cluster_->release_device(device.device_id(), connection);
  if (orphans.empty()) return;
  Json m;
  m["type"] = DEVICE_OFFLINE;
  m["deviceId"] = device.device_id();
  auto text = shared_wire(m);
  // One shared text serves every orphan: each is sent device-offline first, then closed as going
  // away.
  for (const auto& c : orphans) {
    c->send(text);
    c->close(CLOSE_GOING_AWAY, "device_offline");
  }
}

// The status is kept as last_status so controllers admitted later receive it, and in a cluster
// each status also renews the device's lease, outside mutex_.
void SharedState::device_status(const DeviceSession& device, std::string status) {
  std::vector<std::shared_ptr<ControllerSession>> targets;
  auto text = std::make_shared<const std::string>(std::move(status));
  {
    std::lock_guard lock(mutex_);
    DeviceEntry* entry = current_entry(device);
    if (!entry) return;
    entry->last_status = *text;
    targets = entry->controllers;
  }
  if (cluster_) renew_lease(device);
  for (const auto& c : targets) c->send(text);
  metrics_.messages_forwarded += targets.size();
}

// The binary form is built at most once, only when the frame is not binary and some controller
// wants binary frames; every controller is then offered the same frame object.
void SharedState::device_frame(const DeviceSession& device, DeviceFrame frame,
                               const std::function<SharedText()>& as_binary) {
  std::vector<std::shared_ptr<ControllerSession>> targets;
  {
    std::lock_guard lock(mutex_);
    DeviceEntry* entry = current_entry(device);
    if (!entry) return;
    targets = entry->controllers;
  }
  if (!frame.binary && std::any_of(targets.begin(), targets.end(),
                                   [](const auto& c) { return c->wants_binary_frames(); })) {
    frame.binary_message = as_binary();
  }
  auto shared = std::make_shared<const DeviceFrame>(std::move(frame));
  for (const auto& c : targets) c->offer_frame(shared);
}

// Also requires that this session is still the ID's current one, so a replaced session cannot
// reach the new session's controllers.
void SharedState::device_reply(const DeviceSession& device, const std::string& session_id,
                               SharedText message) {
  std::shared_ptr<ControllerSession> target;
  {
    std::lock_guard lock(mutex_);
    auto it = controllers_.find(session_id);
    // A device may only answer its own controllers.
    if (it == controllers_.end() || it->second.device_id != device.device_id() ||
        !current_entry(device)) {
      return;
    }
    target = it->second.session;
  }
  target->send(std::move(message));
  ++metrics_.messages_forwarded;
}

// transfers maps a transfer ID to the pushing controller's session ID. A final status erases the
// mapping even when that controller has gone, and unknown transfer IDs are ignored.
void SharedState::device_transfer_status(const DeviceSession& device,
                                         const std::string& transfer_id, bool final,
                                         SharedText message) {
  std::shared_ptr<ControllerSession> target;
  {
    std::lock_guard lock(mutex_);
    DeviceEntry* entry = current_entry(device);
    if (!entry) return;
    auto t = entry->transfers.find(transfer_id);
    if (t == entry->transfers.end()) return;
    auto c = controllers_.find(t->second);
    if (c != controllers_.end()) target = c->second.session;
    if (final) entry->transfers.erase(t);
  }
  if (!target) return;
  target->send(std::move(message));
  ++metrics_.messages_forwarded;
}

// ---- controllers

SharedState::Admission SharedState::admit_controller(
    const std::shared_ptr<ControllerSession>& controller, const std::string& device_id,
    const std::string& code, const std::string& client_key, bool via_hop) {
  if (cluster_) return admit_clustered(controller, device_id, code, client_key, via_hop);
  const auto now = guard_.now();
  // A locked-out key is refused before the code is even looked at, right or wrong.
  auto wait =
      std::max(guard_.locked_for(client_key, now), guard_.locked_for(device_key(device_id), now));
  if (wait.count() > 0) {
    ++metrics_.admission_locked_out;
    return admission(Admission::Result::locked_out, wait);
  }

  const CodeDigest digest = code_digest(code);
  Admission out = admission(Admission::Result::admitted);
  std::shared_ptr<DeviceSession> device;
  std::size_t count = 0;
  AdmissionGuard::WrongCode wrong;
  {
    std::lock_guard lock(mutex_);
    auto it = devices_.find(device_id);
    if (it == devices_.end()) {
      // Asking for IDs that are not around costs the address like a wrong code, so online IDs
      // cannot be found by trying many. A device that is only away (its ID held) costs
      // nothing: its viewers keep asking until it is back.
      milliseconds lockout{0};
      // Only the client key is charged here, not the device ID's key.
      if (!holds_.find(device_id, now)) lockout = guard_.record_failure(client_key, now);
      ++metrics_.admission_device_offline;
      return admission(Admission::Result::device_offline, lockout);
    }
    DeviceEntry& entry = it->second;
    // A wrong code does not return at once: out carries the lock-out, and the budget warning is
    // logged after unlocking, since device stays null.
    if (!digests_equal(digest, entry.code)) {
      wrong = wrong_code(client_key, device_id, now);
      ++metrics_.admission_wrong_code;
      out = admission(Admission::Result::wrong_code, wrong.lockout);
    } else if (entry.controllers.size() >= config_.max_controllers_per_device) {
      ++metrics_.admission_other;
      return admission(Admission::Result::too_many);
    } else {
      join_device(controller, device_id, entry, out, device, count);
    }
  }
  if (!device) {
    warn_if_budget_ran_out(wrong);
    return out;
  }
  // The device learns of the new controller and the new total, e.g. controllerCount 2 for the
  // second viewer.
  device->send(shared_wire(control_message("control-request", out.session_id, count)));
  return out;
}

// Caller holds mutex_. Issues a 32-hex-char session ID and an upload token of 64 hex chars after
// the instance prefix, links the controller to the device entry and both lookup maps, and reports
// the device session and the controller count after joining.
void SharedState::join_device(const std::shared_ptr<ControllerSession>& controller,
                              const std::string& device_id, DeviceEntry& entry, Admission& out,
                              std::shared_ptr<DeviceSession>& device, std::size_t& count) {
  out.session_id = random_hex(16);
  out.upload_token = token_prefix() + random_hex(32);
  out.device_status = entry.last_status;
  controller->set_session_id(out.session_id);
  entry.controllers.push_back(controller);
  controllers_.emplace(out.session_id, ControllerEntry{controller, device_id, out.upload_token});
  upload_tokens_.emplace(out.upload_token, out.session_id);
  ++metrics_.controllers_connected;
  device = entry.session;
  count = entry.controllers.size();
}

// Locally owned devices are checked as on the single-instance path, but a wrong code is charged in
// the cluster after unlocking. An ID not online here is looked up in the cluster: online elsewhere
// redirects, unknown costs the client a failure, anything else is offline at no cost.
SharedState::Admission SharedState::admit_clustered(
    const std::shared_ptr<ControllerSession>& controller, const std::string& device_id,
    const std::string& code, const std::string& client_key, bool via_hop) {
  // Without Redis neither the lock-outs nor the budget can be checked: nobody gets in.
  const auto wait = cluster_->locked_for(client_key, device_key(device_id));
  if (!wait) {
    ++metrics_.admission_other;
    return admission(Admission::Result::unavailable);
  }
  if (wait->count() > 0) {
    ++metrics_.admission_locked_out;
    return admission(Admission::Result::locked_out, *wait);
  }
  const CodeDigest digest = code_digest(code);
  Admission out = admission(Admission::Result::admitted);
  std::shared_ptr<DeviceSession> device;
  std::size_t count = 0;
  bool local = false;
  {
    std::lock_guard lock(mutex_);
    auto it = devices_.find(device_id);
    if (it != devices_.end()) {
      local = true;
      DeviceEntry& entry = it->second;
      if (!digests_equal(digest, entry.code)) {
        ++metrics_.admission_wrong_code;
        out.result = Admission::Result::wrong_code;
      } else if (entry.controllers.size() >= config_.max_controllers_per_device) {
        ++metrics_.admission_other;
        return admission(Admission::Result::too_many);
      } else {
        join_device(controller, device_id, entry, out, device, count);
      }
    }
  }
  if (device) {
    device->send(shared_wire(control_message("control-request", out.session_id, count)));
    return out;
  }
  if (local) {
    out.retry_after = cluster_wrong_code(client_key, device_id);
    return out;
  }
  ++metrics_.admission_device_offline;
  // Another instance found the device here a moment ago; it has left since.
  if (via_hop) return admission(Admission::Result::device_offline);
  const auto where = cluster_->locate(device_id);
  if (!where) return admission(Admission::Result::unavailable);
  using State = Cluster::Location::State;
  if (where->state == State::online && where->instance != cluster_->instance_id()) {
    // A redirect is not an offline device, so the count taken above is undone.
    --metrics_.admission_device_offline;
    Admission remote = admission(Admission::Result::remote);
    remote.remote_url = where->url;
    return remote;
  }
  // Unknown IDs cost the address, held ones (and one that just left here) nothing, as alone.
  milliseconds lockout{0};
  if (where->state == State::unknown)
    lockout = cluster_->record_failure(client_key).value_or(lockout);
  return admission(Admission::Result::device_offline, lockout);
}

// No entry when the device's close already removed this controller, or the session is stale. The
// device hears rtc-stopped (only if this controller was on RTC) before stop-control, and then
// fresh control-requests for each remaining controller off RTC.
void SharedState::controller_closed(const ControllerSession& controller) {
  std::shared_ptr<DeviceSession> device;
  std::size_t remaining = 0;
  bool was_on_rtc = false;
  std::vector<std::string> off_rtc;
  {
    std::lock_guard lock(mutex_);
    ControllerEntry* entry = current_controller(controller);
    if (!entry) return;
    was_on_rtc = entry->on_rtc;
    upload_tokens_.erase(entry->upload_token);
    auto d = devices_.find(entry->device_id);
    controllers_.erase(controller.session_id());
    --metrics_.controllers_connected;
    if (d == devices_.end()) return;
    auto& list = d->second.controllers;
    list.erase(std::remove_if(list.begin(), list.end(),
                              [&](const auto& c) { return c.get() == &controller; }),
               list.end());
    // Transfers this controller pushed are forgotten, so the device's later status messages for
    // them are dropped.
    for (auto t = d->second.transfers.begin(); t != d->second.transfers.end();) {
      t = t->second == controller.session_id() ? d->second.transfers.erase(t) : std::next(t);
    }
    device = d->second.session;
    remaining = list.size();
    if (was_on_rtc) off_rtc = controllers_off_rtc(d->second);
  }
  if (was_on_rtc) {
    Json m;
    m["type"] = "rtc-stopped";
    m["sessionId"] = controller.session_id();
    device->send(shared_wire(m));
  }
  device->send(shared_wire(control_message("stop-control", controller.session_id(), remaining)));
  resume_relay_capture(*device, off_rtc, remaining);
}

void SharedState::controller_message(const ControllerSession& controller, SharedText message) {
  std::shared_ptr<DeviceSession> device;
  {
    std::lock_guard lock(mutex_);
    ControllerEntry* entry = current_controller(controller);
    if (!entry) return;
    auto d = devices_.find(entry->device_id);
    if (d == devices_.end()) return;
    device = d->second.session;
  }
  device->send(std::move(message));
  ++metrics_.messages_forwarded;
}

// on_rtc is set before the request is forwarded; controller_closed reads it to decide whether the
// device hears rtc-stopped.
void SharedState::controller_rtc_requested(const ControllerSession& controller,
                                           SharedText message) {
  {
    std::lock_guard lock(mutex_);
    ControllerEntry* entry = current_controller(controller);
    if (!entry) return;
    entry->on_rtc = true;
  }
  controller_message(controller, std::move(message));
}

// After forwarding the stop, every controller off RTC, this one included, gets a fresh
// control-request carrying the current controller count.
void SharedState::controller_rtc_stopped(const ControllerSession& controller, SharedText message) {
  std::shared_ptr<DeviceSession> device;
  std::vector<std::string> off_rtc;
  std::size_t count = 0;
  {
    std::lock_guard lock(mutex_);
    ControllerEntry* entry = current_controller(controller);
    if (!entry) return;
    entry->on_rtc = false;
    auto d = devices_.find(entry->device_id);
    if (d == devices_.end()) return;
    device = d->second.session;
    off_rtc = controllers_off_rtc(d->second);
    count = d->second.controllers.size();
  }
  device->send(std::move(message));
  ++metrics_.messages_forwarded;
  resume_relay_capture(*device, off_rtc, count);
}

// Caller holds mutex_. Lists session IDs of the entry's controllers whose table entry points at
// the same object and is not on RTC.
std::vector<std::string> SharedState::controllers_off_rtc(const DeviceEntry& entry) const {
  std::vector<std::string> out;
  for (const auto& c : entry.controllers) {
    auto it = controllers_.find(c->session_id());
    if (it != controllers_.end() && it->second.session == c && !it->second.on_rtc) {
      out.push_back(it->first);
    }
  }
  return out;
}

void SharedState::resume_relay_capture(DeviceSession& device,
                                       const std::vector<std::string>& sessions,
                                       std::size_t count) {
  for (const auto& session_id : sessions) {
    device.send(shared_wire(control_message("control-request", session_id, count)));
  }
}

// Only an ID above last_ack is forwarded: viewers acking 7 and then 7 again send one frame-ack; a
// later 8 sends another, and a 6 sends none.
void SharedState::frame_acknowledged(const ControllerSession& controller, std::uint64_t frame_id) {
  std::shared_ptr<DeviceSession> device;
  {
    std::lock_guard lock(mutex_);
    ControllerEntry* entry = current_controller(controller);
    if (!entry) return;
    auto d = devices_.find(entry->device_id);
    // The fastest viewer sets the pace: the device hears of the first acknowledgement only.
    if (d == devices_.end() || frame_id <= d->second.last_ack) return;
    d->second.last_ack = frame_id;
    device = d->second.session;
  }
  Json m;
  m["type"] = "frame-ack";
  m["frameId"] = frame_id;
  device->send(shared_wire(m));
}

// ---- pushed files

std::optional<SharedState::Uploader> SharedState::uploader(const std::string& upload_token) {
  // Resolves a token to its controller session and device ID without checking that the device is
  // online; push_file checks that.
  std::lock_guard lock(mutex_);
  auto t = upload_tokens_.find(upload_token);
  if (t == upload_tokens_.end()) return std::nullopt;
  auto c = controllers_.find(t->second);
  if (c == controllers_.end()) return std::nullopt;
  return Uploader{t->second, c->second.device_id};
}

// The transfer is recorded on the device before the store add, and the download URL joins the
// public base, /files/, the instance prefix and the store's token, e.g. prefix i1. and token T end
// the URL in /files/i1.T.
SharedState::PushResult SharedState::push_file(const std::string& upload_token, PushedFile& file) {
  std::shared_ptr<DeviceSession> device;
  Json m;
  {
    std::lock_guard lock(mutex_);
    auto t = upload_tokens_.find(upload_token);
    if (t == upload_tokens_.end()) return PushResult::session_gone;
    auto c = controllers_.find(t->second);
    if (c == controllers_.end()) return PushResult::session_gone;
    auto d = devices_.find(c->second.device_id);
    if (d == devices_.end()) return PushResult::device_offline;
    file.transfer_id = random_hex(16);
    file.session_id = c->first;
    file.device_id = c->second.device_id;
    d->second.transfers[file.transfer_id] = file.session_id;
    device = d->second.session;
    m["type"] = "file-transfer";
    m["transferId"] = file.transfer_id;
    m["fileName"] = file.file_name;
    m["size"] = file.size;
    m["sha256"] = file.sha256;
    // Filled in below, outside the lock: adding to the store takes its own.
  }
  const std::string token = files_.add(file, Clock::now());
  m["url"] = public_base_url_ + "/files/" + token_prefix() + token;
  device->send(shared_wire(m));
  ++metrics_.files_uploaded;
  return PushResult::sent;
}

// Runs on the io timer. Each expired file leaves its device's transfer map, under a lock taken per
// file so logging stays outside it; then come the cluster heartbeat, lock-out pruning and hold
// expiry on the guard's clock.
void SharedState::housekeeping(Clock::time_point now) {
  for (const auto& f : files_.expire(now)) {
    ++metrics_.files_expired;
    log_.info("transfer-expired", {{"device", f.device_id}, {"transfer", f.transfer_id}});
    std::lock_guard lock(mutex_);
    auto d = devices_.find(f.device_id);
    if (d != devices_.end()) d->second.transfers.erase(f.transfer_id);
  }
  if (cluster_) cluster_->heartbeat();
  const auto guard_now = guard_.now();
  guard_.prune(guard_now);
  std::lock_guard lock(mutex_);
  holds_.expire(guard_now);
  metrics_.device_ids_held = static_cast<std::int64_t>(holds_.size());
}

// Drops every device, controller and token, releasing the state's references to their sessions;
// holds and lock-outs are kept.
void SharedState::clear() {
  std::lock_guard lock(mutex_);
  devices_.clear();
  controllers_.clear();
  upload_tokens_.clear();
}

std::size_t SharedState::device_count() const {
  std::lock_guard lock(mutex_);
  return devices_.size();
}

}  // namespace orvi::relay
