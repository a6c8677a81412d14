// The server's launch, readiness, supervision, CPU fall-back and stop.
#include <signal.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <fstream>
#include <sstream>
#include <thread>

#include "db/db.hpp"
#include "llama_sidecar/internal.hpp"
#include "util/trim.hpp"
#include "util/tuning.hpp"

namespace tess {
namespace {

constexpr std::string_view kEvent = "llama-setup-progress";
constexpr std::size_t kMaxTailLineChars = 300;

void emit_step(AppHandle& app, std::string_view step) {
  (void)app.emit(kEvent, SetupProgress{std::string(step), 0, 0}.to_json());
}

std::string new_api_key() {
  std::array<std::uint8_t, 32> bytes{};
  random_bytes(bytes);
  return hex_encode(std::span<const std::uint8_t>(bytes));
}

// Field 22 of /proc/PID/stat: when the process started, in clock ticks since boot. With the
// pid it names one process, whatever pid reuse happened since.
std::optional<std::string> process_start_time(pid_t pid) {
  auto stat = read_file(fmt::format("/proc/{}/stat", pid));
  if (!stat) return std::nullopt;
  const auto close = stat->rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(stat->substr(close + 2));
  std::string field;
  for (int i = 3; i <= 22 && fields >> field; ++i) {
    if (i == 22) return field;
  }
  return std::nullopt;
}

std::optional<std::filesystem::path> process_executable(pid_t pid) {
  std::error_code ec;
  auto target = std::filesystem::read_symlink(fmt::format("/proc/{}/exe", pid), ec);
  if (ec) return std::nullopt;
  std::string text = target.string();
  constexpr std::string_view kDeleted = " (deleted)";
  if (text.ends_with(kDeleted)) text.resize(text.size() - kDeleted.size());
  return std::filesystem::path(text);
}

std::filesystem::path pid_file(AppHandle& app) {
  return llama_dir(app) / std::string(kPidFileName);
}

// Records the server just started, so that a later run can end it if this one dies first.
void record_server_pid(AppHandle& app, const ChildProcess& child) {
  auto started = process_start_time(child.pid());
  std::error_code ec;
  auto exe = std::filesystem::weakly_canonical(child.executable(), ec);
  (void)write_file_bytes(pid_file(app),
                         fmt::format("{}\n{}\n{}\n", child.pid(), started.value_or("0"),
                                     (ec ? child.executable() : exe).string()));
}

}  // namespace

bool probe_llama_health(AppHandle& app) {
  auto state = llama_state(app);
  if (!state) return false;
  const std::uint16_t port = (*state)->port();
  // The port is trusted only while our own server holds it: whatever else answers there is
  // never talked to.
  if (port == 0 || !process_listens_on((*state)->serving_pid(), port)) return false;
  return probe_health(fmt::format("http://127.0.0.1:{}", port), (*state)->api_key());
}

std::string llama_log_tail(AppHandle& app, std::size_t n) {
  auto text = read_file(llama_dir(app) / std::string(kLogName));
  if (!text || !is_valid_utf8(*text)) return "";
  std::vector<std::string_view> lines;
  std::string_view all(*text);
  std::size_t start = 0;
  while (start <= all.size()) {
    auto end = all.find('\n', start);
    auto piece = all.substr(start, end == all.npos ? all.npos : end - start);
    if (!trim_whitespace(piece).empty()) lines.push_back(piece);
    if (end == all.npos) break;
    start = end + 1;
  }
  if (lines.empty()) return "";
  std::string joined;
  for (std::size_t i = lines.size() > n ? lines.size() - n : 0; i < lines.size(); ++i) {
    if (!joined.empty()) joined += '\n';
    // Bounded: the tail goes into messages shown to the user.
    joined += truncate_chars(lines[i], kMaxTailLineChars);
  }
  return "\n\nServer log:\n" + joined;
}

void kill_stray_llama_servers(AppHandle& app) {
  auto recorded = read_file(pid_file(app));
  if (!recorded) return;
  std::istringstream fields(*recorded);
  long pid = 0;
  std::string started, exe;
  fields >> pid;
  fields >> started;
  std::getline(fields >> std::ws, exe);
  std::error_code ec;
  std::filesystem::remove(pid_file(app), ec);
  if (pid <= 1) return;
  // A pid is signalled only while it still names the very server this app started: the same
  // start time and an executable of our own server folder.
  const auto now_started = process_start_time(static_cast<pid_t>(pid));
  const auto now_exe = process_executable(static_cast<pid_t>(pid));
  const auto dir = std::filesystem::weakly_canonical(llama_dir(app), ec);
  if (!now_started || *now_started != started || !now_exe || now_exe->string() != exe ||
      now_exe->parent_path() != dir) {
    return;
  }
  const auto name = now_exe->filename().string();
  if (name != kServerName && name != kCpuServerName) return;
  if (::kill(static_cast<pid_t>(pid), SIGKILL) == 0) {
    log::warn(kLlamaTarget, "llama-server: ended server {} left by an earlier start", pid);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }
}

std::expected<ChildProcess, std::string> spawn_llama_server(AppHandle& app, bool cpu_build,
                                                            NotesModel tier, BusyCount counted) {
  auto state = llama_state(app);
  if (!state) return std::unexpected(state.error());
  LlamaProcess& s = **state;
  if (s.stopping())
    return std::unexpected(
        std::string("Failed to spawn llama-server: the application is stopping"));
  const auto executable = cpu_build ? cpu_server_path(app) : server_path(app);
  if (auto checked = check_server_executable(app, cpu_build); !checked) {
    log::warn(kLlamaTarget, "llama-server: refusing a build that is not the pinned one: {}",
              checked.error());
    std::error_code ec;
    std::filesystem::remove(
        llama_dir(app) / (cpu_build ? "llama-server-cpu.sha256" : "llama-server.sha256"), ec);
    return std::unexpected(std::string(kServerRefusedMessage));
  }
  auto port = pick_free_port();
  if (!port) return std::unexpected(fmt::format("Failed to spawn llama-server: {}", port.error()));

  LaunchInputs in;
  in.cpu_build = cpu_build;
  in.tier = tier;
  in.model_path = notes_model_path(app, tier).string();
  in.port = *port;
  in.total_ram_bytes = s.tuning().total_memory ? s.tuning().total_memory() : total_memory_bytes();
  in.physical_cores = physical_core_count();
  // The server keeps its threads for its whole life; it takes what is free as it starts, and,
  // unless the caller says its own work ends before the server's (`counted`), a transcription
  // running in this process then counts as taken.
  const EngineThreads free_now =
      s.tuning().free_threads ? s.tuning().free_threads(counted) : engine_threads_now(counted);
  if (free_now.threads < free_now.budget) {
    log::info(kLlamaTarget, "llama-server: {} of {} threads, {:.1f} processors busy as it starts",
              free_now.threads, free_now.budget, free_now.others_busy);
  }
  in.max_threads =
      std::min<std::uint32_t>(s.tuning().max_threads, static_cast<std::uint32_t>(free_now.threads));
  if (auto cached = s.cached_device()) {  // never starts a listing here
    in.device = *cached;
    in.no_gpu_found = !cached->has_value();
  }
  const Tuning& switches = process_tuning();
  in.ubatch = switches.llama_ubatch;
  in.reasoning_budget = switches.reasoning_budget;
  in.ladder_enabled = switches.llama_enable;
  LaunchPlan plan = plan_llama_launch(in);
  const auto& a = plan.args;
  log::info(kLlamaTarget, "llama-server: bin={} ctx={} batch={} threads={} gpu-layers={}",
            executable.string(), a.ctx_size, a.batch_size, a.threads, a.gpu_layers);
  for (const auto& line : plan.log_lines) {
    log::write(line.level, kLlamaTarget, line.text);
  }
  log::info(kLlamaTarget, "llama-server: port {} (dynamic, OS-assigned)", *port);

  // A fresh key per launch, in the child's environment only: the command line of a process is
  // readable by every local user, its environment is not.
  std::string key = new_api_key();
  ChildProcess::Spec spec;
  spec.executable = executable;
  spec.args = build_llama_server_args(a);
  spec.extra_env = plan.env;
  spec.extra_env.emplace_back("LLAMA_API_KEY", key);
  if (plan.passive_wait) spec.extra_env.emplace_back("OMP_WAIT_POLICY", "PASSIVE");
  std::error_code ec;
  std::filesystem::create_directories(llama_dir(app), ec);
  spec.stderr_file = llama_dir(app) / std::string(kLogName);
  auto child = ChildProcess::spawn(spec);
  if (!child) {
    s.set_endpoint(*port, "", 0);
    return std::unexpected(fmt::format("Failed to spawn llama-server: {}", child.error()));
  }
  s.set_endpoint(*port, std::move(key), child->pid());
  record_server_pid(app, *child);
  return child;
}

LlamaWaitOutcome wait_llama_ready(AppHandle& app, ChildProcess& child, std::uint32_t max_attempts,
                                  std::stop_token stop) {
  auto state = llama_state(app);
  const auto pause = state ? (*state)->tuning().wait_pause : std::chrono::milliseconds(1000);
  for (std::uint32_t attempt = 0; attempt < max_attempts; ++attempt) {
    if (state && (*state)->stopping()) break;
    if (probe_llama_health(app)) return {LlamaWaitKind::Ready, 0};
    if (auto code = child.try_exit_code()) return {LlamaWaitKind::Exited, *code};
    if (!sleep_for(stop, pause)) return {LlamaWaitKind::Stopped, 0};
  }
  return {LlamaWaitKind::TimedOut, 0};
}

bool is_vulkan_failure(std::string_view tail, int exit_code) {
  (void)exit_code;
  std::string lower(tail);
  std::ranges::transform(lower, lower.begin(), [](unsigned char c) { return std::tolower(c); });
  for (std::string_view mark :
       {"vk_error", "vulkan: failed", "no vulkan devices", "vkcreateinstance", "libvulkan.so",
        "vkresult", "erroroutofdevicememory", "failed to allocate vulkan",
        "ggml_vulkan: device memory allocation"}) {
    if (lower.find(mark) != std::string::npos) return true;
  }
  return false;
}

namespace {

// Ready: the child is stored, "ready" is emitted. `first_launch` records the tier too.
void adopt_ready(AppHandle& app, LlamaProcess& s, ChildProcess child, NotesModel tier) {
  s.store(std::move(child));
  s.set_loaded_tier(tier);
  emit_step(app, "ready");
}

std::expected<void, std::string> stopped_while_loading(LlamaProcess& s, ChildProcess child,
                                                       NotesModel tier) {
  // The server goes on loading as ours: the next caller waits for it instead of starting one.
  s.store(std::move(child));
  s.set_loaded_tier(tier);
  return std::unexpected(std::string(kCallStopped));
}

std::expected<void, std::string> fall_back_to_cpu(AppHandle& app, AppDb& db, LlamaProcess& s,
                                                  NotesModel tier,
                                                  std::optional<std::string> timeout_tail,
                                                  std::stop_token stop, BusyCount counted) {
  if (auto installed = install_cpu_fallback(app, db, stop); !installed)
    return std::unexpected(installed.error());
  kill_stray_llama_servers(app);
  auto child = spawn_llama_server(app, true, tier, counted);
  if (!child) return std::unexpected(child.error());
  auto outcome = wait_llama_ready(app, *child, s.tuning().wait_attempts, stop);
  if (outcome.kind == LlamaWaitKind::Stopped) {
    return stopped_while_loading(s, std::move(*child), tier);
  }
  if (outcome.kind == LlamaWaitKind::Ready) {
    (void)write_file_bytes(cpu_fallback_marker_path(app), "");
    // The tier is recorded on a fall-back too, so a tier forced later is still honoured.
    adopt_ready(app, s, std::move(*child), tier);
    return {};
  }
  if (outcome.kind == LlamaWaitKind::TimedOut) child->kill_and_wait();
  if (timeout_tail) {
    return std::unexpected(
        "The AI model started but never became ready after 5 minutes. Try restarting the app. If "
        "this keeps happening, delete and re-download the model in Settings." +
        *timeout_tail);
  }
  if (outcome.kind == LlamaWaitKind::Exited) {
    return std::unexpected(fmt::format("The AI model process crashed (exit code {}).{}",
                                       outcome.exit_code, llama_log_tail(app, 10)));
  }
  return std::unexpected("The AI model started but never became ready. Try restarting the app." +
                         llama_log_tail(app, 10));
}

std::optional<NotesModel> forced_tier(AppDb& db) {
  switch (read_notes_model_override(db)) {
    case NotesModelOverride::Lite:
      return NotesModel::Lite;
    case NotesModelOverride::Pro:
      return NotesModel::Pro;
    default:
      return std::nullopt;
  }
}

// A tier forced in Settings that differs from the loaded one ends the running server.
void stop_on_forced_tier_change(AppDb& db, LlamaProcess& s) {
  const auto forced = forced_tier(db);
  const auto loaded = s.loaded_tier();
  if (forced && loaded && forced != loaded) {
    log::warn(
        kLlamaTarget,
        "cmd_ensure_llama: notes model switched to {} in Settings — stopping the Some({}) server",
        notes_model_display(*forced), notes_model_display(*loaded));
    if (auto child = s.take()) child->kill_and_wait();
    s.set_loaded_tier(std::nullopt);
  }
}

enum class LoadingWait { Ready, Stopped, Respawn };

// A server that an earlier call started is still loading: it is waited for, up to the tuned
// attempts, and started again when it dies or the wait runs out.
LoadingWait wait_for_loading_server(AppHandle& app, LlamaProcess& s, std::stop_token stop) {
  log::warn(kLlamaTarget,
            "llama-server already loading — waiting for it instead of spawning another");
  bool died = false;
  for (std::uint32_t attempt = 0; attempt < s.tuning().wait_attempts && !s.stopping();
       ++attempt) {
    if (probe_llama_health(app)) return LoadingWait::Ready;
    if (stop.stop_requested()) return LoadingWait::Stopped;
    if (!s.stored_running()) {
      log::warn(kLlamaTarget, "llama-server died while we were waiting on its load — respawning");
      died = true;
      break;
    }
    if (!sleep_for(stop, s.tuning().wait_pause)) return LoadingWait::Stopped;
  }
  if (!died) log::warn(kLlamaTarget, "llama-server load wait over; proceeding to (re)spawn");
  return LoadingWait::Respawn;
}

// The server program, the tier this machine runs and its model, all on disk; the tier.
std::expected<NotesModel, std::string> install_for_tier(AppHandle& app, AppDb& db, LlamaProcess& s,
                                                        std::stop_token stop) {
  const auto memory = [&s] {
    return s.tuning().total_memory ? s.tuning().total_memory() : total_memory_bytes();
  };
  if (!resolve_notes_tier(app, db).tier) return std::unexpected(memory_minimum_message(memory()));
  if (auto installed = ensure_llama_server(app, db, stop); !installed)
    return std::unexpected(installed.error());
  const auto decision = resolve_notes_tier(app, db);
  if (!decision.tier) return std::unexpected(memory_minimum_message(memory()));
  const NotesModel tier = *decision.tier;
  log::warn(kLlamaTarget, "cmd_ensure_llama: notes tier {} — {} (source={}, override={})",
            notes_model_display(tier), decision.source, tier_source_text(decision.kind),
            override_display(read_notes_model_override(db)));
  if (auto model = ensure_notes_model(app, db, tier, stop); !model)
    return std::unexpected(model.error());
  return tier;
}

// Whether this start runs the CPU build: it does while the marker of an earlier Vulkan failure
// is there, which goes once a discrete Vulkan device is found. The CPU build is installed then.
std::expected<bool, std::string> use_cpu_build(AppHandle& app, AppDb& db, std::stop_token stop) {
  const auto marker = cpu_fallback_marker_path(app);
  std::error_code ec;
  if (std::filesystem::exists(marker, ec)) {
    auto device = cached_vulkan_devices(app);
    if (device && is_discrete_gpu_name(device->name)) {
      log::warn(
          kLlamaTarget,
          "use-cpu-fallback marker present but discrete Vulkan device ({}) is now available — "
          "clearing marker and retrying Vulkan",
          device->name);
      std::filesystem::remove(marker, ec);
    }
  }
  const bool cpu_build = std::filesystem::exists(marker, ec);
  if (cpu_build) {
    if (auto installed = install_cpu_fallback(app, db, stop); !installed)
      return std::unexpected(installed.error());
    log::info(kLlamaTarget, "Vulkan fallback active — using CPU binary");
  }
  return cpu_build;
}

// A started server that exited or never became ready: the Vulkan build falls back to the CPU
// one when its failure looks like the GPU's; the CPU build's failure is the answer.
std::expected<void, std::string> after_failed_start(AppHandle& app, AppDb& db, LlamaProcess& s,
                                                    ChildProcess& child,
                                                    const LlamaWaitOutcome& outcome,
                                                    bool cpu_build, NotesModel tier,
                                                    std::stop_token stop, BusyCount counted) {
  if (outcome.kind == LlamaWaitKind::Exited) {
    const std::string tail = llama_log_tail(app, 10);
    if (cpu_build || !is_vulkan_failure(tail, outcome.exit_code)) {
      return std::unexpected(fmt::format(
          "The AI model process crashed immediately (exit code {}). This usually means the model "
          "file is corrupted or your device ran out of memory.{}",
          outcome.exit_code, tail));
    }
    log::warn(
        kLlamaTarget,
        "Vulkan llama-server unavailable (exit {}), downloading CPU fallback binary (one-time)",
        outcome.exit_code);
    return fall_back_to_cpu(app, db, s, tier, std::nullopt, stop, counted);
  }
  child.kill_and_wait();
  const std::string tail = llama_log_tail(app, 10);
  if (cpu_build) {
    return std::unexpected(
        "The AI model started but never became ready after 5 minutes. Try restarting the app. If "
        "this keeps happening, delete and re-download the model in Settings." +
        tail);
  }
  log::warn(kLlamaTarget,
            "Vulkan llama-server never became ready in 300s — retrying with CPU binary");
  return fall_back_to_cpu(app, db, s, tier, tail, stop, counted);
}

std::expected<void, std::string> ensure_locked(AppHandle& app, AppDb& db, LlamaProcess& s,
                                               std::stop_token stop, BusyCount counted) {
  stop_on_forced_tier_change(db, s);
  if (probe_llama_health(app)) return {};

  if (s.stored_running()) {
    switch (wait_for_loading_server(app, s, stop)) {
      case LoadingWait::Ready:
        return {};
      case LoadingWait::Stopped:
        return std::unexpected(std::string(kCallStopped));
      case LoadingWait::Respawn:
        break;
    }
  }

  auto tier = install_for_tier(app, db, s, stop);
  if (!tier) return std::unexpected(std::move(tier.error()));
  emit_step(app, "starting");
  // Ends the stored server (if any) and one a crashed earlier run left.
  if (auto old = s.take()) old->kill_and_wait();
  kill_stray_llama_servers(app);

  auto cpu_build = use_cpu_build(app, db, stop);
  if (!cpu_build) return std::unexpected(std::move(cpu_build.error()));

  if (stop.stop_requested()) return std::unexpected(std::string(kCallStopped));
  auto child = spawn_llama_server(app, *cpu_build, *tier, counted);
  if (!child) return std::unexpected(child.error());
  auto outcome = wait_llama_ready(app, *child, s.tuning().wait_attempts, stop);
  if (outcome.kind == LlamaWaitKind::Stopped) {
    return stopped_while_loading(s, std::move(*child), *tier);
  }
  if (outcome.kind == LlamaWaitKind::Ready) {
    adopt_ready(app, s, std::move(*child), *tier);
    return {};
  }
  return after_failed_start(app, db, s, *child, outcome, *cpu_build, *tier, stop, counted);
}

}  // namespace

std::expected<void, std::string> ensure_llama(AppHandle& app, AppDb& db, std::stop_token stop,
                                              BusyCount counted) {
  auto state = llama_state(app);
  if (!state) return std::unexpected(state.error());
  LlamaProcess& s = **state;
  const auto forced = forced_tier(db);
  const auto loaded = s.loaded_tier();
  const bool switching = forced && loaded && forced != loaded;
  if (!switching && probe_llama_health(app)) return {};
  // Another caller may be starting the server: its start can take minutes, which a stopped
  // caller does not sit through.
  std::unique_lock<std::timed_mutex> lock(s.start_lock(), std::defer_lock);
  while (!lock.try_lock_for(std::chrono::milliseconds(50))) {
    if (stop.stop_requested()) return std::unexpected(std::string(kCallStopped));
  }
  if (stop.stop_requested()) return std::unexpected(std::string(kCallStopped));
  return ensure_locked(app, db, s, stop, counted);
}

void stop_llama_server(AppHandle& app) {
  auto state = llama_state(app);
  if (!state) return;
  (*state)->begin_stop();
  if (auto child = (*state)->take()) child->kill_and_wait();
  (*state)->set_endpoint(0, "", 0);
  // A server still loading belongs to the call that launched it; the record ends it too.
  kill_stray_llama_servers(app);
}

}  // namespace tess
