#include "redis/link.hpp"

#include <boost/asio/async_result.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/container/small_vector.hpp>

#include <hiredis/async.h>
#include <hiredis/hiredis.h>

#include <cassert>

namespace redis::detail {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

using WaitSignature = void(std::exception_ptr, Reply);

std::string millis(std::chrono::milliseconds ms) {
    return std::to_string(ms.count()) + " ms";
}

}  // namespace

// The C entry points hiredis calls; privdata is the Link (or its Channel).
struct Hooks {
    static Link& of(void* privdata) { return *static_cast<Link*>(privdata); }
    static void add_read(void* p) { of(p).add_read(); }
    static void del_read(void* p) { of(p).del_read(); }
    static void add_write(void* p) { of(p).add_write(); }
    static void del_write(void* p) { of(p).del_write(); }
    static void cleanup(void* p) { of(p).cleanup(); }
    static void on_connect(const redisAsyncContext* ac, int status) {
        of(ac->data).connect_finished(status == REDIS_OK);
    }
    static void on_reply(redisAsyncContext* ac, void* reply, void* privdata) {
        of(privdata).reply_arrived(ac, reply);
    }
    static void on_message(redisAsyncContext*, void* reply, void* privdata) {
        auto& channel = *static_cast<Link::Channel*>(privdata);
        channel.link->message_arrived(channel, reply);
    }
};

Link::Link(const asio::any_io_executor& executor, Endpoint endpoint, Options options)
    : executor_(executor),
      endpoint_(std::move(endpoint)),
      where_(endpoint_.to_string()),
      options_(options),
      socket_(executor),
      timer_(executor) {}

Link::~Link() {
    close();
}

awaitable<std::shared_ptr<Link>> Link::open(Endpoint endpoint, Options options) {
    const auto executor = co_await asio::this_coro::executor;
    const auto deadline = Clock::now() + options.connect_timeout;
    const auto where = endpoint.to_string();

    // hiredis would resolve a name with a blocking getaddrinfo(): resolve it
    // here and hand hiredis numeric addresses only.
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
            if (!ec)
                resolver->cancel();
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

    std::string last_error;
    for (const auto& address : addresses) {
        auto link = std::shared_ptr<Link>(new Link(executor, endpoint, options));
        try {
            co_await link->connect_to(address, deadline);
        } catch (const Error& e) {
            last_error = e.what();
            if (Clock::now() >= deadline)
                break;
            continue;
        }
        if (endpoint.db != 0) {
            const std::string db = std::to_string(endpoint.db);
            const std::string_view argv[] = {"SELECT", db};
            Reply reply;
            try {
                reply = co_await link->request(argv, "SELECT");
            } catch (const Error& e) {
                throw Error(Error::Kind::connect_failed, e.what());
            }
            if (reply.is_error())
                throw Error(Error::Kind::connect_failed,
                            "cannot select database " + db + " of Redis at " + where + ": " + reply.text);
        }
        co_return link;
    }
    throw Error(Error::Kind::connect_failed, last_error);
}

awaitable<void> Link::connect_to(const std::string& address, Clock::time_point deadline) {
    ac_ = redisAsyncConnect(address.c_str(), endpoint_.port);
    if (ac_ == nullptr)
        throw Error(Error::Kind::connect_failed, "cannot connect to Redis at " + where_ + ": out of memory");
    if (ac_->err) {
        std::string why = ac_->errstr;
        redisAsyncFree(ac_);
        ac_ = nullptr;
        throw Error(Error::Kind::connect_failed, "cannot connect to Redis at " + where_ + ": " + why);
    }
    // The descriptor first: setting the connect callback already asks to wait
    // for writability.
    socket_.assign(ac_->c.fd);
    ac_->data = this;
    ac_->ev.data = this;
    ac_->ev.addRead = &Hooks::add_read;
    ac_->ev.delRead = &Hooks::del_read;
    ac_->ev.addWrite = &Hooks::add_write;
    ac_->ev.delWrite = &Hooks::del_write;
    ac_->ev.cleanup = &Hooks::cleanup;
    connecting_ = true;
    redisAsyncSetConnectCallback(ac_, &Hooks::on_connect);

    co_await asio::async_initiate<decltype(asio::use_awaitable), WaitSignature>(
        [this, deadline](auto handler) {
            connect_waiter_ = ReplyWaiter(std::move(handler));
            // The deadline timer is armed for the connect; once connected,
            // its expiry just starts the watch over replies.
            timer_armed_ = true;
            timer_.expires_at(deadline);
            timer_.async_wait([self = shared_from_this()](boost::system::error_code ec) { self->timer_fired(ec); });
            wait_writable();  // a non-blocking connect completes when the socket turns writable
        },
        asio::use_awaitable);
}

void Link::connect_finished(bool ok) {
    connecting_ = false;
    if (!ok)
        return;  // hiredis frees the context next; cleanup() tells the waiter why
    connected_ = true;
    if (connect_waiter_)
        connect_waiter_.complete(executor_, nullptr);
}

awaitable<Reply> Link::request(std::span<const std::string_view> argv, std::string_view label) {
    return asio::async_initiate<decltype(asio::use_awaitable), WaitSignature>(
        [self = shared_from_this(), argv, label](auto handler) {
            ReplyWaiter waiter(std::move(handler));
            if (!self->enqueue(argv, label, waiter))
                self->fail_now(label, waiter);
        },
        asio::use_awaitable);
}

void Link::send(std::span<const std::string_view> argv) {
    ReplyWaiter none;
    enqueue(argv, argv.empty() ? std::string_view() : argv.front(), none);
}

bool Link::enqueue(std::span<const std::string_view> argv, std::string_view label, ReplyWaiter& waiter) {
    if (ac_ == nullptr || !connected_)
        return false;
    boost::container::small_vector<const char*, 8> texts;
    boost::container::small_vector<std::size_t, 8> sizes;
    for (auto arg : argv) {
        texts.push_back(arg.data());
        sizes.push_back(arg.size());
    }
    // hiredis formats the command into its output buffer here; the texts may
    // go once this returns.
    if (redisAsyncCommandArgv(ac_, &Hooks::on_reply, this, static_cast<int>(argv.size()), texts.data(),
                              sizes.data()) != REDIS_OK)
        return false;
    pending_.push_back({Clock::now() + options_.command_timeout, std::string(label), std::move(waiter)});
    arm_timer();
    return true;
}

void Link::fail_now(std::string_view label, ReplyWaiter& waiter) {
    const auto kind = closed_by_us_ ? Error::Kind::closed : Error::Kind::connection_lost;
    const auto reason = end_reason_.empty() ? std::string("not connected") : end_reason_;
    waiter.complete(executor_, std::make_exception_ptr(Error(
        kind, "Redis at " + where_ + ": " + std::string(label) + " failed: connection ended (" + reason + ")")));
}

awaitable<void> Link::subscribe(std::string_view channel_name, MessageHandler handler) {
    co_await asio::async_initiate<decltype(asio::use_awaitable), WaitSignature>(
        [this, channel_name, &handler](auto completion) {
            ReplyWaiter waiter(std::move(completion));
            const std::string label = "SUBSCRIBE " + std::string(channel_name);
            if (ac_ == nullptr || !connected_) {
                fail_now(label, waiter);
                return;
            }
            auto& channel = channels_.emplace_back(Channel{this, std::string(channel_name), std::move(handler)});
            const char* texts[] = {"SUBSCRIBE", channel.name.data()};
            const std::size_t sizes[] = {9, channel.name.size()};
            if (redisAsyncCommandArgv(ac_, &Hooks::on_message, &channel, 2, texts, sizes) != REDIS_OK) {
                channels_.pop_back();
                fail_now(label, waiter);
                return;
            }
            // Confirmations come in order like replies, so the same watch
            // covers them.
            pending_.push_back({Clock::now() + options_.command_timeout, label, std::move(waiter)});
            arm_timer();
        },
        asio::use_awaitable);
}

void Link::close() {
    if (ac_ == nullptr)
        return;
    closed_by_us_ = true;
    closing_reason_ = "closed";
    redisAsyncFree(ac_);  // replies owed fail through their callbacks, then cleanup()
}

void Link::drop(std::string reason) {
    if (ac_ == nullptr || !closing_reason_.empty())
        return;
    closing_reason_ = std::move(reason);
    redisAsyncFree(ac_);
}

// --- event hooks ----------------------------------------------------------

void Link::add_read() {
    want_read_ = true;
    if (reading_)
        return;
    reading_ = true;
    socket_.async_wait(asio::posix::stream_descriptor::wait_read,
                       [self = shared_from_this()](boost::system::error_code ec) {
                           self->reading_ = false;
                           if (ec || self->ac_ == nullptr || !self->want_read_)
                               return;
                           redisAsyncHandleRead(self->ac_);  // hiredis asks to read again through add_read()
                       });
}

void Link::add_write() {
    if (in_flush_ || !connected_) {
        // Output left after a write (socket buffer full), or a connect in
        // progress: wait until the socket takes more.
        need_writable_ = true;
        if (!in_flush_)
            wait_writable();
        return;
    }
    if (flush_posted_ || waiting_writable_)
        return;
    // Every command queued before this handler returns goes out in one write.
    flush_posted_ = true;
    asio::post(executor_, [self = shared_from_this()] {
        self->flush_posted_ = false;
        self->flush();
    });
}

void Link::flush() {
    if (ac_ == nullptr)
        return;
    in_flush_ = true;
    need_writable_ = false;
    if (connected_)
        ++flushes_;
    redisAsyncHandleWrite(ac_);  // may end the connection: ac_ is then null
    in_flush_ = false;
    if (ac_ != nullptr && (need_writable_ || connecting_))
        wait_writable();
}

void Link::wait_writable() {
    if (waiting_writable_)
        return;
    waiting_writable_ = true;
    socket_.async_wait(asio::posix::stream_descriptor::wait_write,
                       [self = shared_from_this()](boost::system::error_code ec) {
                           self->waiting_writable_ = false;
                           if (!ec)
                               self->flush();
                       });
}

void Link::arm_timer() {
    if (pending_.empty())
        return;
    const auto when = pending_.front().deadline;
    if (timer_armed_ && timer_.expiry() <= when)
        return;
    timer_armed_ = true;
    timer_.expires_at(when);  // a later wait is cancelled, and its handler does nothing
    timer_.async_wait([self = shared_from_this()](boost::system::error_code ec) { self->timer_fired(ec); });
}

void Link::timer_fired(boost::system::error_code ec) {
    if (ec)
        return;  // cancelled: replaced by an earlier expiry, or the connection ended
    timer_armed_ = false;
    if (ac_ != nullptr)
        check_deadlines();
}

void Link::check_deadlines() {
    if (connecting_) {
        drop("timed out after " + millis(options_.connect_timeout));
        return;
    }
    if (!pending_.empty() && pending_.front().deadline <= Clock::now()) {
        auto& late = pending_.front();
        late.timed_out = true;
        drop("no reply to " + late.label + " within " + millis(options_.command_timeout));
        return;
    }
    arm_timer();
}

void Link::cleanup() {
    // hiredis is about to close the socket and free the context; replies it
    // still owed have gone to their callbacks (without a reply) already.
    std::string reason = closing_reason_.empty() ? hiredis_error(ac_) : closing_reason_;
    ac_ = nullptr;
    if (socket_.is_open())
        socket_.release();  // hiredis closes the descriptor; this cancels our waits
    timer_.cancel();
    const bool was_connected = std::exchange(connected_, false);
    connecting_ = false;
    end_reason_ = reason;

    if (connect_waiter_)
        connect_waiter_.complete(executor_, std::make_exception_ptr(Error(
            Error::Kind::connect_failed, "cannot connect to Redis at " + where_ + ": " + reason)));
    // What is left waits for subscription confirmations.
    while (!pending_.empty()) {
        auto pending = std::move(pending_.front());
        pending_.pop_front();
        if (pending.waiter)
            pending.waiter.complete(executor_, failure(pending));
    }
    if (was_connected && !closed_by_us_ && loss_handler_)
        asio::post(executor_, [handler = std::move(loss_handler_), reason] { handler(reason); });
}

std::string Link::hiredis_error(const redisAsyncContext* ac) const {
    if (ac != nullptr && ac->err != 0 && ac->errstr != nullptr)
        return ac->errstr;
    return "connection closed";
}

std::exception_ptr Link::failure(const Pending& pending) const {
    if (pending.timed_out)
        return std::make_exception_ptr(Error(Error::Kind::timed_out, "Redis at " + where_ + ": no reply to " +
                                                                         pending.label + " within " +
                                                                         millis(options_.command_timeout)));
    const auto reason = closing_reason_.empty() ? hiredis_error(ac_) : closing_reason_;
    const auto kind = closed_by_us_ ? Error::Kind::closed : Error::Kind::connection_lost;
    return std::make_exception_ptr(
        Error(kind, "Redis at " + where_ + ": " + pending.label + " failed: connection ended (" + reason + ")"));
}

// --- replies ----------------------------------------------------------------

void Link::reply_arrived(redisAsyncContext*, const void* reply) {
    // Redis answers in order, and so does hiredis: this is the oldest.
    assert(!pending_.empty());
    if (pending_.empty())
        return;
    auto pending = std::move(pending_.front());
    pending_.pop_front();
    if (!pending.waiter)
        return;
    if (reply == nullptr)
        pending.waiter.complete(executor_, failure(pending));
    else
        pending.waiter.complete(executor_, nullptr, Reply::from_hiredis(*static_cast<const redisReply*>(reply)));
}

void Link::message_arrived(Channel& channel, const void* data) {
    if (data == nullptr)
        return;  // the connection ends: cleanup() tells whoever waits
    const auto& reply = *static_cast<const redisReply*>(data);
    if (reply.type != REDIS_REPLY_ARRAY || reply.elements < 3 || reply.element[0]->type != REDIS_REPLY_STRING)
        return;
    const std::string_view kind(reply.element[0]->str, reply.element[0]->len);
    if (kind == "message") {
        const auto& payload = *reply.element[2];
        try {
            channel.handler(std::string_view(payload.str, payload.len));
        } catch (const std::exception& e) {
            // Never unwind through hiredis; a message nobody handled is a lost one.
            drop("the handler of channel " + channel.name + " failed: " + e.what());
        }
    } else if (kind == "subscribe" && !pending_.empty()) {
        auto pending = std::move(pending_.front());
        pending_.pop_front();
        if (pending.waiter)
            pending.waiter.complete(executor_, nullptr);
    }
}

}  // namespace redis::detail
