#include "redis/link.hpp"

#include "redis/transport.hpp"

#include <boost/asio/async_result.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/container/small_vector.hpp>

#include <hiredis/hiredis.h>

#include <cassert>

namespace redis::detail {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

using WaitSignature = void(std::exception_ptr, Reply);

/// One read takes at most this much; the parser keeps what a reply lacks.
constexpr std::size_t input_size = 64 * 1024;
/// A batch buffer grown past this by a large command is given back after it.
constexpr std::size_t kept_output = 1 << 20;

std::string millis(std::chrono::milliseconds ms) { return std::to_string(ms.count()) + " ms"; }

struct FreeReply {
    void operator()(void* reply) const { freeReplyObject(reply); }
};
using OwnedReply = std::unique_ptr<void, FreeReply>;

}  // namespace

Link::Link(const asio::any_io_executor& executor, Endpoint endpoint, Options options,
           std::shared_ptr<Transport> transport)
    : executor_(executor),
      endpoint_(std::move(endpoint)),
      where_(endpoint_.to_string()),
      options_(options),
      transport_(std::move(transport)),
      reader_(redisReaderCreate()),
      input_(new char[input_size]),
      timer_(executor) {
    if (reader_ == nullptr) throw std::bad_alloc();
}

Link::~Link() {
    close();
    redisReaderFree(reader_);
}

awaitable<std::shared_ptr<Link>> Link::open(Endpoint endpoint, Options options) {
    const auto executor = co_await asio::this_coro::executor;
    const auto deadline = Clock::now() + options.connect_timeout;
    const auto where = endpoint.to_string();

    // A name is resolved here, without blocking the loop, and each of its
    // addresses tried in turn.
    std::vector<std::string> addresses;
    boost::system::error_code parse_error;
    asio::ip::make_address(endpoint.host, parse_error);
    if (!parse_error) {
        addresses.push_back(endpoint.host);
    } else {
        // Shared with the timer's handler, which may already be queued when
        // the resolution completes.
        auto resolver = std::make_shared<asio::ip::tcp::resolver>(executor);
        asio::steady_timer limit(executor, deadline);
        limit.async_wait([resolver](boost::system::error_code ec) {
            if (!ec) resolver->cancel();
        });
        try {
            for (const auto& entry : co_await resolver->async_resolve(endpoint.host, "", asio::use_awaitable))
                addresses.push_back(entry.endpoint().address().to_string());
        } catch (const boost::system::system_error& e) {
            const bool timed_out = Clock::now() >= deadline;
            throw Error(Error::Kind::connect_failed,
                        "cannot connect to Redis at " + where + ": " +
                            (timed_out ? "resolving the name timed out after " + millis(options.connect_timeout)
                                       : "cannot resolve the name: " + e.code().message()));
        }
        limit.cancel();
    }

    std::shared_ptr<Transport> transport;
    std::string last_error;
    for (const auto& address : addresses) {
        try {
            transport = co_await Transport::connect(endpoint, address, deadline, options.connect_timeout);
            break;
        } catch (const Error& e) {
            if (e.kind() == Error::Kind::refused) throw;  // a certificate that fails one address fails them all
            last_error = e.what();
            if (Clock::now() >= deadline) break;
        }
    }
    if (!transport) throw Error(Error::Kind::connect_failed, last_error);

    auto link = std::shared_ptr<Link>(new Link(executor, endpoint, options, std::move(transport)));
    link->read();
    // The reader holds the link until the connection ends: a link that is
    // not handed out must be closed.
    struct CloseUnlessKept {
        std::shared_ptr<Link>* link;
        ~CloseUnlessKept() {
            if (link != nullptr) (*link)->close();
        }
    } guard{&link};

    // A refusal stays one (Kind::refused); any other failure of these first
    // commands means the connection could not be made usable.
    const auto first = [&link](std::span<const std::string_view> argv, std::string_view label) -> awaitable<Reply> {
        try {
            co_return co_await link->request(argv, label);
        } catch (const Error& e) {
            if (e.kind() == Error::Kind::refused) throw;
            throw Error(Error::Kind::connect_failed, e.what());
        }
    };
    if (!endpoint.password.empty()) {
        std::vector<std::string_view> argv{"AUTH"};
        if (!endpoint.user.empty()) argv.push_back(endpoint.user);
        argv.push_back(endpoint.password);
        const Reply reply = co_await first(argv, "AUTH");
        if (reply.is_error())
            throw Error(Error::Kind::refused, "Redis at " + where + " refused AUTH: " + reply.text, reply.text);
    }
    if (endpoint.db != 0) {
        const std::string db = std::to_string(endpoint.db);
        const std::string_view argv[] = {"SELECT", db};
        const Reply reply = co_await first(argv, "SELECT");
        if (reply.is_error()) {
            const bool refused = is_refusal(reply.text);
            throw Error(refused ? Error::Kind::refused : Error::Kind::connect_failed,
                        "cannot select database " + db + " of Redis at " + where + ": " + reply.text,
                        refused ? reply.text : std::string());
        }
    }
    guard.link = nullptr;
    co_return link;
}

// --- commands ----------------------------------------------------------------

awaitable<Reply> Link::request(std::span<const std::string_view> argv, std::string_view label) {
    return asio::async_initiate<decltype(asio::use_awaitable), WaitSignature>(
        [self = shared_from_this(), argv, label](auto handler) {
            ReplyWaiter waiter(std::move(handler));
            if (!self->enqueue(argv, label, waiter)) self->fail_now(label, waiter);
        },
        asio::use_awaitable);
}

void Link::send(std::span<const std::string_view> argv) {
    ReplyWaiter none;
    enqueue(argv, argv.empty() ? std::string_view() : argv.front(), none);
}

awaitable<void> Link::subscribe(std::string_view channel, MessageHandler handler) {
    co_await asio::async_initiate<decltype(asio::use_awaitable), WaitSignature>(
        [this, channel, &handler](auto completion) {
            ReplyWaiter waiter(std::move(completion));
            const std::string label = "SUBSCRIBE " + std::string(channel);
            if (state_ != State::open) {
                fail_now(label, waiter);
                return;
            }
            channels_.insert_or_assign(std::string(channel), std::move(handler));
            const std::string_view argv[] = {"SUBSCRIBE", channel};
            if (!enqueue(argv, label, waiter, channel)) {
                channels_.erase(std::string(channel));
                fail_now(label, waiter);
            }
        },
        asio::use_awaitable);
}

bool Link::enqueue(std::span<const std::string_view> argv, std::string_view label, ReplyWaiter& waiter,
                   std::string_view channel) {
    if (state_ != State::open) return false;
    boost::container::small_vector<const char*, 8> texts;
    boost::container::small_vector<std::size_t, 8> sizes;
    for (auto arg : argv) {
        texts.push_back(arg.data());
        sizes.push_back(arg.size());
    }
    char* command = nullptr;
    const int size = redisFormatCommandArgv(&command, static_cast<int>(argv.size()), texts.data(), sizes.data());
    if (size < 0) throw std::bad_alloc();
    output_.append(command, static_cast<std::size_t>(size));
    redisFreeCommand(command);

    pending_.push_back(
        {Clock::now() + options_.command_timeout, std::string(label), std::move(waiter), std::string(channel)});
    arm_timer();
    if (writer_ == Writer::idle) {
        // Every command queued before this handler returns goes out in one write.
        writer_ = Writer::flush_posted;
        asio::post(executor_, [self = shared_from_this()] { self->flush(); });
    }
    return true;
}

void Link::fail_now(std::string_view label, ReplyWaiter& waiter) {
    waiter.post(executor_, std::make_exception_ptr(ended_error(label)), Reply{});
}

void Link::close() { end(State::closed, "closed"); }

void Link::end(State state, std::string reason) {
    if (state_ != State::open) return;
    state_ = state;
    end_reason_ = std::move(reason);
    transport_->close();  // the read and a write under way complete, aborted
    timer_.cancel();
    while (!pending_.empty()) {
        auto pending = std::move(pending_.front());
        pending_.pop_front();
        if (pending.waiter) pending.waiter.post(executor_, failure(pending), Reply{});
    }
    if (state == State::lost && loss_handler_)
        asio::post(executor_, [handler = std::move(loss_handler_), reason = end_reason_] { handler(reason); });
}

Error Link::ended_error(std::string_view label) const {
    const auto reason = end_reason_.empty() ? std::string("not connected") : end_reason_;
    const std::string what =
        "Redis at " + where_ + ": " + std::string(label) + " failed: connection ended (" + reason + ")";
    if (state_ == State::closed) return Error(Error::Kind::closed, what);
    if (tls_turned_down_) return Error(Error::Kind::refused, what, reason);
    return Error(Error::Kind::connection_lost, what);
}

std::exception_ptr Link::failure(const Pending& pending) const {
    if (pending.timed_out)
        return std::make_exception_ptr(Error(
            Error::Kind::timed_out,
            "Redis at " + where_ + ": no reply to " + pending.label + " within " + millis(options_.command_timeout)));
    return std::make_exception_ptr(ended_error(pending.label));
}

// --- the reader ----------------------------------------------------------------

void Link::read() {
    transport_->async_read_some(asio::buffer(input_.get(), input_size),
                                [self = shared_from_this()](const boost::system::error_code& ec, std::size_t size) {
                                    self->on_read(ec, size);
                                });
}

void Link::on_read(const boost::system::error_code& ec, std::size_t size) {
    if (state_ != State::open) return;
    if (ec) {
        if (!answered_ && Transport::is_tls_refusal(ec)) tls_turned_down_ = true;
        end(State::lost, Transport::describe(ec));
        return;
    }
    if (redisReaderFeed(reader_, input_.get(), size) != REDIS_OK) {
        end(State::lost, "cannot parse what Redis sent: " + std::string(reader_->errstr));
        return;
    }
    for (;;) {
        void* parsed = nullptr;
        if (redisReaderGetReply(reader_, &parsed) != REDIS_OK) {
            end(State::lost, "cannot parse what Redis sent: " + std::string(reader_->errstr));
            return;
        }
        if (parsed == nullptr) break;
        const OwnedReply reply(parsed);
        answered_ = true;
        deliver(*static_cast<const redisReply*>(parsed));
        if (state_ != State::open) return;  // a handler closed the connection
    }
    read();
}

void Link::deliver(const redisReply& reply) {
    if (!channels_.empty() && deliver_pushed(reply)) return;
    // Redis answers in order: this is the oldest reply owed.
    if (pending_.empty()) {
        end(State::lost, "Redis sent a reply to no command");
        return;
    }
    auto pending = std::move(pending_.front());
    pending_.pop_front();
    const bool error = reply.type == REDIS_REPLY_ERROR;
    if (!pending.channel.empty()) {
        // Only an error comes here: a confirmation is pushed like a message.
        channels_.erase(pending.channel);
        const std::string text = error ? std::string(reply.str, reply.len) : std::string("an unexpected reply");
        pending.waiter.post(
            executor_,
            std::make_exception_ptr(
                Error(Error::Kind::refused, "Redis at " + where_ + " refused " + pending.label + ": " + text, text)),
            Reply{});
        return;
    }
    if (pending.waiter) {
        pending.waiter.post(executor_, nullptr, Reply::from_hiredis(reply));
        return;
    }
    if (error && is_refusal(std::string_view(reply.str, reply.len)))
        end(State::lost, std::string(reply.str, reply.len));
}

bool Link::deliver_pushed(const redisReply& reply) {
    if (reply.type != REDIS_REPLY_ARRAY || reply.elements < 3 || reply.element[0]->type != REDIS_REPLY_STRING)
        return false;
    const std::string_view kind(reply.element[0]->str, reply.element[0]->len);
    const std::string_view channel(reply.element[1]->str, reply.element[1]->len);
    if (kind == "message") {
        const auto it = channels_.find(channel);
        if (it == channels_.end()) return true;  // a channel we never subscribed to: nobody to tell
        const auto& payload = *reply.element[2];
        try {
            it->second(std::string_view(payload.str, payload.len));
        } catch (const std::exception& e) {
            // A message nobody handled is a lost one.
            end(State::lost, "the handler of channel " + it->first + " failed: " + e.what());
        }
        return true;
    }
    if (kind == "subscribe") {
        if (!pending_.empty() && pending_.front().channel == channel) {
            auto pending = std::move(pending_.front());
            pending_.pop_front();
            pending.waiter.post(executor_, nullptr, Reply{});
        }
        return true;
    }
    return false;
}

// --- the writer ----------------------------------------------------------------

void Link::flush() {
    if (state_ != State::open || output_.empty()) {
        writer_ = Writer::idle;
        return;
    }
    writer_ = Writer::writing;
    writing_.swap(output_);
    ++flushes_;
    transport_->async_write(asio::buffer(writing_), [self = shared_from_this()](const boost::system::error_code& ec,
                                                                                std::size_t) { self->on_written(ec); });
}

void Link::on_written(const boost::system::error_code& ec) {
    writing_.clear();
    if (writing_.capacity() > kept_output) std::string().swap(writing_);
    if (state_ != State::open) return;
    if (ec) {
        end(State::lost, Transport::describe(ec));
        return;
    }
    flush();  // what was queued meanwhile, if anything
}

// --- time-outs -------------------------------------------------------------------

void Link::arm_timer() {
    if (pending_.empty()) return;
    const auto when = pending_.front().deadline;
    if (timer_armed_ && timer_.expiry() <= when) return;
    timer_armed_ = true;
    timer_.expires_at(when);  // a later wait is cancelled, and its handler does nothing
    timer_.async_wait([self = shared_from_this()](boost::system::error_code ec) { self->timer_fired(ec); });
}

void Link::timer_fired(boost::system::error_code ec) {
    if (ec) return;  // cancelled: replaced by an earlier expiry, or the connection ended
    timer_armed_ = false;
    if (state_ == State::open) check_deadlines();
}

void Link::check_deadlines() {
    if (!pending_.empty() && pending_.front().deadline <= Clock::now()) {
        auto& late = pending_.front();
        late.timed_out = true;
        end(State::lost, "no reply to " + late.label + " within " + millis(options_.command_timeout));
        return;
    }
    arm_timer();
}

}  // namespace redis::detail
