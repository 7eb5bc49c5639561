#pragma once
// One documented way off an I/O thread: offload(pool, f) runs f() on a
// worker pool (offloadTo(executor, f) on any executor) and resumes the
// calling coroutine on its own executor. For blocking or CPU-heavy work
// (encoding, platform calls, database queries) that must never run on a
// thread that serves sockets. The pool is an asio::thread_pool, or a pool of
// one's own whose post(task) runs a move-only task once on one of its
// threads (or, once the pool has stopped, at once in the caller).
//
// The wait is not cancellable on purpose: f may hold references into the
// caller's frame, so the caller always waits for it to finish. A caller that
// is already cancelled throws before f starts. An exception thrown by f is
// rethrown in the caller.
#include <exception>
#include <functional>
#include <optional>
#include <type_traits>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace pelora::base {

namespace offload_detail {

// The one body of every offload: post(task) hands the task to where f runs;
// the task runs f, then resumes the caller on its own executor.
template <class Post, class F>
auto run(Post post, F f) -> boost::asio::awaitable<std::invoke_result_t<F&>> {
  namespace asio = boost::asio;
  using R = std::invoke_result_t<F&>;
  using Slot = std::conditional_t<std::is_void_v<R>, bool, std::optional<R>>;
  Slot result{};
  std::exception_ptr failure;
  co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
      [&](auto handler) {
        auto home = asio::get_associated_executor(handler);
        post([&, home, handler = std::move(handler)]() mutable {
          try {
            if constexpr (std::is_void_v<R>) {
              f();
            } else {
              result.emplace(f());
            }
          } catch (...) {
            failure = std::current_exception();
          }
          asio::post(home, std::move(handler));
        });
      },
      asio::use_awaitable);
  if (failure) std::rethrow_exception(failure);
  if constexpr (!std::is_void_v<R>) co_return std::move(*result);
}

}  // namespace offload_detail

// A pool of one's own (see above): post takes a move-only task.
template <class P>
concept TaskPool = requires(P& p, std::move_only_function<void()> task) {
  p.post(std::move(task));
};

// offloadTo(ex, f) runs f() on any executor: a pool, or a strand of one when
// the calls must run one at a time and in order.
template <class Executor, class F>
auto offloadTo(Executor ex, F f) -> boost::asio::awaitable<std::invoke_result_t<F&>> {
  return offload_detail::run([ex](auto task) { boost::asio::post(ex, std::move(task)); },
                             std::move(f));
}

template <class F>
auto offload(boost::asio::thread_pool& pool, F f) {
  return offloadTo(pool.get_executor(), std::move(f));
}

template <TaskPool P, class F>
auto offload(P& pool, F f) -> boost::asio::awaitable<std::invoke_result_t<F&>> {
  return offload_detail::run([&pool](auto task) { pool.post(std::move(task)); }, std::move(f));
}

}  // namespace pelora::base
