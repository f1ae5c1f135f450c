#pragma once

// An asynchronous sequence of values: any number of producers on any thread, one consumer
// coroutine, an unbounded buffer, and an end.
//
//   AsyncStream<Message> messages;                 // a handle; copies share one stream
//   messages.yield(message);                       // producer, any thread; never blocks
//   messages.finish();                             // producer: no more values
//
//   while (auto message = co_await messages.next()) {   // consumer, on its strand
//     handle(*message);
//   }
//   // here the stream has ended (finished and drained) or the consumer's task was cancelled
//
// Values come out in the order they were yielded (per producer thread). After finish() the
// buffered values are still delivered, then next() gives std::nullopt; values yielded after
// finish() are dropped. Cancelling the consumer's task while next() waits ends the wait
// with std::nullopt, whenever the cancellation arrives; like every co_await of a cancelled
// task, a next() begun after the cancellation throws asio::system_error(operation_aborted).
// One consumer at a time: a second next() that would wait while one is already waiting gets
// std::nullopt at once.
//
// A producer that must not run ahead of the consumer without bound asks to be told when the
// consumer has caught up: `messages.whenBelow(64, [] { resumeReading(); })` calls its function
// once, on the consumer's thread inside next(), as soon as fewer than 64 values are buffered
// (at once, on the caller's thread, when that is already so). finish() drops what waits.
//
// Whoever produces a stream finishes it (in its close path or destructor): a consumer
// waiting on a stream that is never finished waits for ever.

#include "base/Executor.h"
#include "kit/support/detail/Parked.h"

#include <asio/async_result.hpp>
#include <asio/cancellation_type.hpp>
#include <asio/use_awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace brindlet {

template <class T>
class AsyncStream {
 public:
  AsyncStream() : state_(std::make_shared<State>()) {}

  // Adds a value; false (and the value dropped) when the stream has finished.
  bool yield(T value) const {
    detail::Parked<std::optional<T>> waiter;
    detail::Turn turn = detail::Turn::afterCaller;
    {
      std::lock_guard lock(state_->mutex);
      if (state_->finished) return false;
      if (state_->waiter) {
        waiter = std::move(state_->waiter);
        if (state_->consumerAtOnce) turn = detail::Turn::atOnce;
      } else {
        state_->items.push_back(std::move(value));
        return true;
      }
    }
    waiter.resume(std::move(value), turn);
    return true;
  }

  // A waiting consumer given a value runs at once, rather than once the producer's turn has
  // ended: inside yield() on the producer's thread when the consumer's strand is free and that
  // thread runs the consumer's context (until the consumer next waits), else on another thread
  // of its executor. For a consumer whose every value is urgent (a device's input) and a
  // producer whose turn goes on after each value (a transport answering what it received).
  void resumeConsumerAtOnce() const {
    std::lock_guard lock(state_->mutex);
    state_->consumerAtOnce = true;
  }

  // Calls `notify` once fewer than `limit` values are buffered: at once when that is so now,
  // else from the consumer's next() that takes the buffer below it. Never after finish().
  void whenBelow(std::size_t limit, std::function<void()> notify) const {
    {
      std::lock_guard lock(state_->mutex);
      if (state_->finished) return;
      if (state_->items.size() >= limit) {
        state_->roomWaiters.push_back(RoomWaiter{limit, std::move(notify)});
        return;
      }
    }
    notify();
  }

  // Ends the stream. Safe to call any number of times.
  void finish() const {
    detail::Parked<std::optional<T>> waiter;
    std::vector<RoomWaiter> dropped;
    {
      std::lock_guard lock(state_->mutex);
      state_->finished = true;
      waiter = std::move(state_->waiter);
      dropped.swap(state_->roomWaiters);
    }
    if (waiter) waiter.resume(std::nullopt);
  }

  // The next value, or std::nullopt once the stream has finished and is drained (or the
  // waiting task was cancelled).
  asio::awaitable<std::optional<T>> next() const {
    std::shared_ptr<State> state = state_;
    // No lock is held in the coroutine itself: g++ 12 can leave a lock_guard that a co_return
    // leaves from locked.
    typename State::Taken taken = state->takeWithoutWaiting();
    State::notifyRoom(taken.room);
    if (taken.done) co_return std::move(taken.value);
    // A named initiation: g++ 12 destroys a lambda temporary in a co_await expression twice.
    auto initiation = [state](auto handler) { State::park(state, std::move(handler)); };
    co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(std::optional<T>)>(
        initiation, asio::use_awaitable);
  }

  // The consumer's next value when one is buffered now; nothing otherwise (it never waits).
  std::optional<T> nextIfBuffered() const {
    std::vector<RoomWaiter> room;
    std::optional<T> value;
    {
      std::lock_guard lock(state_->mutex);
      if (state_->items.empty()) return std::nullopt;
      value.emplace(std::move(state_->items.front()));
      state_->items.pop_front();
      state_->takeRoomWaiters(room);
    }
    State::notifyRoom(room);
    return value;
  }

  // The number of buffered values that the consumer has not taken yet.
  std::size_t count() const {
    std::lock_guard lock(state_->mutex);
    return state_->items.size();
  }

  bool isFinished() const {
    std::lock_guard lock(state_->mutex);
    return state_->finished;
  }

 private:
  struct RoomWaiter {
    std::size_t limit;
    std::function<void()> notify;
  };

  struct State {
    std::mutex mutex;
    std::deque<T> items;
    std::vector<RoomWaiter> roomWaiters;
    detail::Parked<std::optional<T>> waiter;  // parked only while items is empty
    std::uint64_t waiterID = 0;
    bool finished = false;
    bool consumerAtOnce = false;

    // What next() gives without waiting: a value, or the end; `done` false when it must wait.
    struct Taken {
      bool done = false;
      std::optional<T> value;
      std::vector<RoomWaiter> room;  // to be told, outside the lock
    };
    Taken takeWithoutWaiting() {
      Taken taken;
      std::lock_guard lock(mutex);
      if (!items.empty()) {
        taken.done = true;
        taken.value.emplace(std::move(items.front()));
        items.pop_front();
        takeRoomWaiters(taken.room);
      } else if (finished) {
        taken.done = true;
      }
      return taken;
    }

    // Under the lock: moves out the waiters whose limit the buffer is now below.
    void takeRoomWaiters(std::vector<RoomWaiter>& out) {
      if (roomWaiters.empty()) return;
      auto kept = roomWaiters.begin();
      for (auto& w : roomWaiters) {
        if (items.size() < w.limit) {
          out.push_back(std::move(w));
        } else {
          *kept++ = std::move(w);
        }
      }
      roomWaiters.erase(kept, roomWaiters.end());
    }

    static void notifyRoom(std::vector<RoomWaiter>& waiters) {
      for (auto& w : waiters) w.notify();
    }

    // Runs on the consumer's strand, inside its co_await. The cancellation handler is
    // installed under the lock together with the parked waiter, so a cancellation (which
    // is delivered on the same strand) finds either no waiter yet, and then the task's
    // next co_await throws, or the waiter it has to end.
    template <class Handler>
    static void park(const std::shared_ptr<State>& state, Handler handler) {
      detail::Parked<std::optional<T>> waiter(std::move(handler));
      std::optional<T> value;
      std::vector<RoomWaiter> room;
      {
        std::lock_guard lock(state->mutex);
        if (!state->items.empty()) {
          value.emplace(std::move(state->items.front()));
          state->items.pop_front();
          state->takeRoomWaiters(room);
        } else if (!state->finished && !state->waiter) {
          auto slot = waiter.cancellationSlot();
          std::uint64_t id = ++state->waiterID;
          state->waiter = std::move(waiter);
          if (slot.is_connected()) {
            slot.template emplace<CancelWaiter>(std::weak_ptr<State>(state), id);
          }
          return;
        }
      }
      notifyRoom(room);
      waiter.resume(std::move(value));
    }

    void cancelWaiter(std::uint64_t id) {
      detail::Parked<std::optional<T>> taken;
      {
        std::lock_guard lock(mutex);
        if (!waiter || waiterID != id) return;
        taken = std::move(waiter);
      }
      taken.resume(std::nullopt);
    }
  };

  struct CancelWaiter {
    CancelWaiter(std::weak_ptr<State> s, std::uint64_t i) : state(std::move(s)), id(i) {}
    void operator()(asio::cancellation_type) const {
      if (auto s = state.lock()) s->cancelWaiter(id);
    }
    std::weak_ptr<State> state;
    std::uint64_t id;
  };

  std::shared_ptr<State> state_;
};

}  // namespace brindlet
