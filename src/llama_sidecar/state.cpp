// The server's shared state, its folders and files, and what is downloaded for it.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdlib>

#include "llama_sidecar/internal.hpp"
#include "util/fd.hpp"

namespace tess {

// The files of the download host and their pins: the CPU build of llama.cpp b11434 for
// x86-64 Linux (served as the bare executable; an archive of a build is taken as well), and
// SmolLM2-135M-Instruct (Q4_1) as the notes model of both tiers, stored under each tier's own
// file name. A Vulkan build is not made for this platform yet, so the GPU slot holds the CPU
// build too.
constexpr std::string_view kServerBuildPath = "/llama-server-b11434-linux-x64-cpu";
// The set-up builds this server reproducibly (scripts/engines.sh pins the same digest), so every
// machine gets these bytes; the build takes the digest from the set-up's own manifest when there
// is one.
#ifndef TESSARINE_LLAMA_SERVER_SHA256
#define TESSARINE_LLAMA_SERVER_SHA256 "206d5fb986fc6fd82b82fd13e8c73483001f88b22f836153c25f6cfdf9ed3490"
#endif
constexpr std::string_view kServerBuildPin = TESSARINE_LLAMA_SERVER_SHA256;
constexpr std::string_view kNotesModelPath = "/SmolLM2-135M-Instruct.Q4_1.gguf";
constexpr std::string_view kNotesModelPin =
    "b179c9523d0e6a0f98a330c7562b682750a6f8c8c15e5bc70ea373728110db53";

LlamaCatalog default_llama_catalog() {
  LlamaArtifact server{std::string(kServerBuildPath), std::string(kServerBuildPin)};
#if defined(TESSARINE_TEST_RIG)
  // A build for the test rigs may run a scripted stand-in for the server, installed by the rig
  // with its own digest; the shipped build runs only the pinned one.
  if (const char* pin = std::getenv("TESSARINE_TEST_NOTES_SERVER_SHA256");
      pin != nullptr && std::string_view(pin).size() == 64) {
    server.executable_pin = pin;
  }
#endif
  const LlamaArtifact model{std::string(kNotesModelPath), std::string(kNotesModelPin)};
  return {server, server, model, model};
}

LlamaProcess::LlamaProcess(LlamaCatalog catalog, LlamaTuning tuning)
    : catalog_(std::move(catalog)), tuning_(std::move(tuning)) {}

LlamaProcess::~LlamaProcess() {
  // The stored child ends with its owner (ChildProcess ends it when it goes).
  if (auto guard = child_.lock()) (*guard)->reset();
}

std::string LlamaProcess::api_key() {
  std::lock_guard<std::mutex> lock(key_mutex_);
  return key_;
}

std::optional<NotesModel> LlamaProcess::loaded_tier() {
  std::lock_guard<std::mutex> lock(tier_mutex_);
  return loaded_tier_;
}

std::optional<ServerSpeed> LlamaProcess::measured_speed() {
  std::lock_guard<std::mutex> lock(tier_mutex_);
  return speed_;
}

void LlamaProcess::set_measured_speed(ServerSpeed speed) {
  std::lock_guard<std::mutex> lock(tier_mutex_);
  speed_ = speed;
}

void LlamaProcess::set_endpoint(std::uint16_t port, std::string key, pid_t pid) {
  {
    std::lock_guard<std::mutex> lock(key_mutex_);
    key_ = std::move(key);
    serving_pid_.store(pid);
    port_.store(port);
  }
  // Another server holds nothing of what this one was sent.
  set_held_prompt(std::nullopt);
}

std::optional<LlamaProcess::HeldPrompt> LlamaProcess::held_prompt() {
  std::lock_guard<std::mutex> lock(tier_mutex_);
  return held_;
}

void LlamaProcess::set_held_prompt(std::optional<HeldPrompt> held) {
  std::lock_guard<std::mutex> lock(tier_mutex_);
  held_ = std::move(held);
}

void LlamaProcess::set_loaded_tier(std::optional<NotesModel> tier) {
  std::lock_guard<std::mutex> lock(tier_mutex_);
  loaded_tier_ = tier;
}

void LlamaProcess::store(ChildProcess child) {
  std::optional<ChildProcess> previous;
  if (auto guard = child_.lock()) {
    previous = std::move(**guard);
    **guard = std::move(child);
  }
  // The earlier child ends here, outside the mutex, as `previous` goes.
}

std::optional<ChildProcess> LlamaProcess::take() {
  std::optional<ChildProcess> out;
  if (auto guard = child_.lock()) out = std::exchange(**guard, std::nullopt);
  return out;
}

bool LlamaProcess::stored_running() {
  auto guard = child_.lock();
  if (!guard || !**guard) return false;
  return (**guard)->running();
}

std::optional<std::optional<VulkanDevice>> LlamaProcess::cached_device() {
  if (!device_filled_.load()) return std::nullopt;
  return device_;
}

std::optional<VulkanDevice> LlamaProcess::fill_device_once(
    const std::function<std::optional<VulkanDevice>()>& list) {
  std::call_once(device_once_, [&] {
    device_ = list();
    device_filled_.store(true);
  });
  return device_;
}

std::expected<LlamaProcess*, std::string> llama_state(AppHandle& app) {
  auto* state = app.state().get<LlamaProcess>();
  if (state == nullptr)
    return std::unexpected(std::string("the language-model server is not set up"));
  return state;
}

std::filesystem::path llama_data_dir(AppHandle& app) {
  if (auto state = llama_state(app); state && (*state)->tuning().data_dir)
    return *(*state)->tuning().data_dir;
  auto dir = app.app_data_dir();
  return dir ? *dir : std::filesystem::path();
}

std::filesystem::path llama_dir(AppHandle& app) {
  return llama_data_dir(app) / "llama";
}
std::filesystem::path models_dir(AppHandle& app) {
  return llama_data_dir(app) / "models";
}

std::filesystem::path notes_model_path(AppHandle& app, NotesModel tier) {
  return models_dir(app) / (tier == NotesModel::Lite ? "google_gemma-4-E2B-it-Q4_K_M.gguf"
                                                     : "gemma-4-E4B-it-Q4_K_M.gguf");
}

std::filesystem::path server_path(AppHandle& app) {
  return llama_dir(app) / std::string(kServerName);
}
std::filesystem::path cpu_server_path(AppHandle& app) {
  return llama_dir(app) / std::string(kCpuServerName);
}
std::filesystem::path cpu_fallback_marker_path(AppHandle& app) {
  return llama_dir(app) / "use-cpu-fallback";
}

bool llama_server_exists(AppHandle& app) {
  std::error_code ec;
  auto st = std::filesystem::status(server_path(app), ec);
  return !ec && std::filesystem::exists(st);
}

bool has_llama_model(AppHandle& app) {
  std::error_code ec;
  return std::filesystem::exists(notes_model_path(app, NotesModel::Pro), ec) ||
         std::filesystem::exists(notes_model_path(app, NotesModel::Lite), ec);
}

std::filesystem::path model_side_file(const std::filesystem::path& model) {
  auto side = model;
  side += ".sha256";
  return side;
}

bool side_file_matches(const std::filesystem::path& side_file, std::string_view pin) {
  auto text = read_file(side_file);
  if (!text) return false;
  auto trimmed = trim_ascii(*text);
  return trimmed.size() == 64 && trimmed == pin;
}

bool llama_server_verified(AppHandle& app) {
  auto state = llama_state(app);
  return state &&
         side_file_matches(llama_dir(app) / "llama-server.sha256", (*state)->catalog().server.pin);
}

bool cpu_server_verified(AppHandle& app) {
  auto state = llama_state(app);
  return state && side_file_matches(llama_dir(app) / "llama-server-cpu.sha256",
                                    (*state)->catalog().cpu_server.pin);
}

std::expected<void, std::string> check_server_executable(AppHandle& app, bool cpu_build) {
  auto state = llama_state(app);
  if (!state) return std::unexpected(state.error());
  const auto& artifact = cpu_build ? (*state)->catalog().cpu_server : (*state)->catalog().server;
  const auto executable = cpu_build ? cpu_server_path(app) : server_path(app);
  auto digest = sha256_file(executable);
  if (digest && *digest == artifact.installed_pin()) return {};
  return std::unexpected(fmt::format(
      "{}: {}", executable.string(),
      digest ? fmt::format("SHA-256 {}, pinned {}", *digest, artifact.installed_pin())
             : digest.error()));
}

bool notes_model_verified(AppHandle& app, NotesModel tier) {
  auto state = llama_state(app);
  if (!state) return false;
  const auto& pin =
      tier == NotesModel::Lite ? (*state)->catalog().lite.pin : (*state)->catalog().pro.pin;
  return side_file_matches(model_side_file(notes_model_path(app, tier)), pin);
}

std::expected<std::uint16_t, std::string> pick_free_port() {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return std::unexpected(std::error_code(errno, std::generic_category()).message());
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    return std::unexpected(std::error_code(errno, std::generic_category()).message());
  }
  return ntohs(address.sin_port);
}

std::optional<LlamaEndpoint> llama_endpoint(AppHandle& app) {
  auto state = llama_state(app);
  if (!state || (*state)->port() == 0) return std::nullopt;
  return LlamaEndpoint{fmt::format("http://127.0.0.1:{}", (*state)->port()), (*state)->api_key()};
}

}  // namespace tess
