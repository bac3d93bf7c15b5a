/*
 * Offers the updater to the page as two asynchronous commands. They share one PendingUpdate, which
 * updater.check fills and updater.download_and_install reads, so an install needs an earlier check
 * that found something.
 */
#include "updater/updater_commands.hpp"

#include <mutex>
#include <optional>

namespace skiffly::updater {
namespace {

// The update that the last check found, for the install that follows it.
struct PendingUpdate {
  std::mutex mutex;
  std::optional<Update> update;
};

// Absent values are sent as null, so the three keys are present in each description.
Json describe(const Update& update) {
  const auto text_or_null = [](const std::optional<std::string>& text) {
    return text ? Json(*text) : Json(nullptr);
  };
  return Json{{"version", update.version},
              {"date", text_or_null(update.date)},
              {"body", text_or_null(update.body)}};
}

}  // namespace

void register_updater(Commands& commands, const boost::asio::any_io_executor& executor,
                      const std::shared_ptr<const Updater>& updater) {
  auto pending = std::make_shared<PendingUpdate>();

  commands.add_async<NoParams>(
      "updater.check", executor,
      [updater, pending](NoParams) -> boost::asio::awaitable<Result<Json>> {
        auto found = updater->check();
        if (!found) co_return std::move(found).error();
        // Built before the move below takes the update away.
        Json reply = *found ? describe(**found) : Json(nullptr);
        {
          std::lock_guard lock(pending->mutex);
          // A check that finds nothing clears the earlier update; one that fails has returned
          // above and leaves it.
          pending->update = std::move(*found);
        }
        co_return reply;
      });

  commands.add_async<NoParams>(
      "updater.download_and_install", executor,
      [updater, pending](NoParams) -> boost::asio::awaitable<Result<Json>> {
        std::optional<Update> update;
        {
          std::lock_guard lock(pending->mutex);
          // Copies, so the lock is not held during the download and a failed install can be tried
          // again.
          update = pending->update;
        }
        if (!update) co_return Error{"no update to install: no check has found one"};
        auto installed = updater->download_and_install(*update);
        if (!installed) co_return std::move(installed).error();
        co_return Json(nullptr);
      });
}

}  // namespace skiffly::updater
