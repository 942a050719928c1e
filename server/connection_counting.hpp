/*
 * Adapts the WebSocket layer's connection callbacks to the metrics counters. Each open raises the
 * accepted total and the per-transport open gauge, and each close records its code and lowers that
 * gauge. Handshake failures and non-WebSocket refusals raise the matching keyed counter. Only a
 * reference to the counters is held, so they must outlive this object.
 */
#pragma once

// The WebSocket layer's connection events, counted into the plain counters
// that the metrics route exposes.

#include "metrics/counters.hpp"
#include "websocket/websocket.hpp"

class ConnectionCounting final : public ws::ConnectionEvents {
public:
    explicit ConnectionCounting(metrics::ConnectionCounters& counters) : counters_(counters) {}

    void opened(Transport transport) override {
        ++counters_.accepted;
        ++counters_.open_on(counted(transport));
    }
    // Lowers the same per-transport gauge that opened() raised, so each close must be reported
    // with the transport of its open or the gauges drift.
    void closed(Transport transport, std::uint16_t code) override {
        counters_.count_close(code);
        --counters_.open_on(counted(transport));
    }
    void handshake_failed(HandshakeFailure failure) override {
        switch (failure) {
        case HandshakeFailure::tls: ++counters_.handshakes_failed[metrics::HandshakeFailure::tls]; return;
        case HandshakeFailure::http: ++counters_.handshakes_failed[metrics::HandshakeFailure::http]; return;
        case HandshakeFailure::timeout: ++counters_.handshakes_failed[metrics::HandshakeFailure::timeout]; return;
        }
    }
    void refused_not_websocket() override { ++counters_.refused[metrics::Refusal::not_websocket]; }

private:
    // Any transport other than tls is counted as plain.
    static metrics::Transport counted(Transport transport) {
        return transport == Transport::tls ? metrics::Transport::tls : metrics::Transport::plain;
    }

    metrics::ConnectionCounters& counters_;
};
