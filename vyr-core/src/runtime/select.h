#pragma once
// Waiting for the first of several sources: select(a, b, ...) starts every operation, and
// the first to complete wins; the others are cancelled and awaited before select returns.
//
// Each source is a deferred asynchronous operation of signature void(error_code) or
// void(error_code, T), e.g. rx.recv(boost::asio::deferred) or
// interval.tick(boost::asio::deferred). The result is a std::variant whose index is the
// winner's position and which holds its value (std::monostate for void(error_code)). An
// error of the winner (operation_aborted included) is thrown, as is the cancellation of
// select itself.
//
// Sources are started in an order that begins at a random one each call, so of several
// ready sources none is preferred and none starves. Sources must be cancel-safe (every
// wait of this runtime is); a socket read is not: read in a task of its own into a Queue.
// Call from a task (its strand serialises the sources' completions).

#include <array>
#include <cstddef>
#include <memory>
#include <optional>
#include <tuple>
#include <utility>
#include <variant>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace vyr_core::runtime {

namespace detail {

template <class Sig>
struct SelectValue;
template <>
struct SelectValue<void(boost::system::error_code)> {
  using type = std::monostate;
};
template <class T>
struct SelectValue<void(boost::system::error_code, T)> {
  using type = T;
};
template <class Op>
using SelectValueOf =
    typename SelectValue<boost::asio::completion_signature_of_t<std::decay_t<Op>>>::type;

std::size_t random_index(std::size_t n);

template <class Handler, class... Ops>
class SelectOp : public std::enable_shared_from_this<SelectOp<Handler, Ops...>> {
 public:
  using Value = std::variant<SelectValueOf<Ops>...>;
  static constexpr std::size_t N = sizeof...(Ops);

  SelectOp(Handler h, std::tuple<Ops...> ops)
      : handler_(std::move(h)),
        ex_(boost::asio::get_associated_executor(handler_)),
        ops_(std::move(ops)) {}

  void start(std::size_t first) {
    auto slot = boost::asio::get_associated_cancellation_slot(handler_);
    if (slot.is_connected()) {
      slot_ = slot;
      slot.assign([this](boost::asio::cancellation_type_t type) {
        for (auto& s : signals_) s.emit(type);
      });
    }
    auto self = this->shared_from_this();
    for (std::size_t k = 0; k < N; ++k) launch((first + k) % N, std::make_index_sequence<N>());
    finish_if_done();
  }

 private:
  template <std::size_t I>
  struct Branch {
    std::shared_ptr<SelectOp> op;
    using executor_type = boost::asio::associated_executor_t<Handler>;
    executor_type get_executor() const noexcept { return op->ex_; }
    using cancellation_slot_type = boost::asio::cancellation_slot;
    cancellation_slot_type get_cancellation_slot() const noexcept { return op->signals_[I].slot(); }
    template <class... A>
    void operator()(boost::system::error_code ec, A&&... a) {
      op->template done<I>(ec, std::forward<A>(a)...);
    }
  };

  template <std::size_t... Is>
  void launch(std::size_t i, std::index_sequence<Is...>) {
    ((i == Is ? launch_one<Is>() : void()), ...);
  }
  template <std::size_t I>
  void launch_one() {
    if (winner_) {  // decided while launching: the rest need not start
      --outstanding_;
      return;
    }
    std::move(std::get<I>(ops_))(Branch<I>{this->shared_from_this()});
  }

  template <std::size_t I, class... A>
  void done(boost::system::error_code ec, A&&... a) {
    if (!winner_) {
      ec_ = ec;
      if constexpr (sizeof...(A) == 0) {
        winner_.emplace(std::in_place_index<I>);
      } else {
        winner_.emplace(std::in_place_index<I>, std::forward<A>(a)...);
      }
      for (std::size_t j = 0; j < N; ++j) {
        if (j != I) signals_[j].emit(boost::asio::cancellation_type::terminal);
      }
    }
    --outstanding_;
    finish_if_done();
  }

  void finish_if_done() {
    if (outstanding_ != 0 || finished_) return;
    finished_ = true;
    if (slot_.is_connected()) slot_.clear();
    std::move(handler_)(ec_, std::move(*winner_));
  }

  Handler handler_;
  boost::asio::associated_executor_t<Handler> ex_;
  std::tuple<Ops...> ops_;
  std::array<boost::asio::cancellation_signal, N> signals_;
  boost::asio::cancellation_slot slot_;
  std::optional<Value> winner_;
  boost::system::error_code ec_;
  std::size_t outstanding_ = N;
  bool finished_ = false;
};

}  // namespace detail

// Starts the sources from index `first` on (for tests; select picks it at random).
template <class... Ops>
auto select_starting_at(std::size_t first, Ops&&... ops) {
  using Value = std::variant<detail::SelectValueOf<Ops>...>;
  boost::asio::use_awaitable_t<> token;
  return boost::asio::async_initiate<boost::asio::use_awaitable_t<>,
                                     void(boost::system::error_code, Value)>(
      [](auto handler, std::size_t first, std::tuple<std::decay_t<Ops>...> ops) {
        using Op = detail::SelectOp<std::decay_t<decltype(handler)>, std::decay_t<Ops>...>;
        std::make_shared<Op>(std::move(handler), std::move(ops))->start(first);
      },
      token, first % sizeof...(Ops), std::tuple<std::decay_t<Ops>...>(std::forward<Ops>(ops)...));
}

template <class... Ops>
auto select(Ops&&... ops) {
  return select_starting_at(detail::random_index(sizeof...(Ops)), std::forward<Ops>(ops)...);
}

}  // namespace vyr_core::runtime
