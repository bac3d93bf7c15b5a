// The command layer: a request is a command name and a JSON object of named arguments; the
// reply is a JSON value or an error text. Arguments are decoded before a command runs, and each
// asynchronous command runs as its own task on the worker pool.
#pragma once

#include <concepts>
#include <exception>
#include <functional>
#include <map>
#include <string>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "commands/args.hpp"
#include "core/json.hpp"
#include "core/result.hpp"

namespace skiffly {

// Called exactly once per request, on whichever thread finished the command.
using Reply = std::function<void(Result<Json>)>;
// Starts one request; must eventually call the reply.
using Runner = std::function<void(Args, Reply)>;

// A command's parameters: a record with `static Result<P> decode(const Args&)`.
template <class P>
concept CommandParams = requires(const Args& args) {
  { P::decode(args) } -> std::same_as<Result<P>>;
};

template <class P>
using AsyncCommand = std::function<boost::asio::awaitable<Result<Json>>(P)>;

class Commands {
 public:
  void add_runner(std::string name, Runner runner);

  // Registers a command whose body runs as a detached task on `executor` once its
  // parameters have decoded; a decoding failure replies at once and the body never runs.
  template <CommandParams P>
  void add_async(const std::string& name, boost::asio::any_io_executor executor,
                 AsyncCommand<P> body) {
    add_runner(name, [executor, body = std::move(body)](Args args, Reply reply) {
      Result<P> params = P::decode(args);
      if (!params) return reply(std::move(params).error());
      boost::asio::co_spawn(
          executor,
          [body, params = std::move(params).value(),
           reply = std::move(reply)]() mutable -> boost::asio::awaitable<void> {
            Result<Json> result = Error{"command ended without a reply"};
            try {
              result = co_await body(std::move(params));
            } catch (const std::exception& e) {
              result = Error{e.what()};
            }
            reply(std::move(result));
          },
          boost::asio::detached);
    });
  }

  // Registers a command that runs synchronously on the calling thread.
  template <CommandParams P>
  void add_sync(const std::string& name, std::function<Result<Json>(P)> body) {
    add_runner(name, [body = std::move(body)](Args args, const Reply& reply) {
      Result<P> params = P::decode(args);
      if (!params) return reply(std::move(params).error());
      reply(body(std::move(params).value()));
    });
  }

  bool contains(const std::string& name) const { return runners_.contains(name); }

  // Runs the named command; an unknown name replies "unknown command <name>".
  void dispatch(const std::string& name, Json args, Reply reply) const;

 private:
  std::map<std::string, Runner, std::less<>> runners_;
};

// Parameters of a command that takes none.
struct NoParams {
  static Result<NoParams> decode(const Args&) { return NoParams{}; }
};

}  // namespace skiffly
