// A command sent through the application's table the way the window sends it, and its answer,
// for the benchmarks that drive the application as a whole.
#pragma once

#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "lib/app.hpp"
#include "lib/dispatcher.hpp"

namespace tess {

// Whether the command succeeded and its answer (or its failure); no answer within `wait` is a
// failure naming the command.
inline std::pair<bool, Json> call_app_command(AppHandle& app, const std::string& name, Json args,
                                              std::chrono::seconds wait) {
  auto promise = std::make_shared<std::promise<std::pair<bool, Json>>>();
  auto future = promise->get_future();
  auto answered = std::make_shared<std::once_flag>();
  app_dispatcher().call(app, name, Payload(std::move(args)),
                        [promise, answered](bool ok, Json value) {
                          std::call_once(*answered,
                                         [&] { promise->set_value({ok, std::move(value)}); });
                        });
  if (future.wait_for(wait) != std::future_status::ready) {
    return {false, Json("no answer from " + name)};
  }
  return future.get();
}

}  // namespace tess
