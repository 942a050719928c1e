/*
 * Builds the scrape's metric families from the plain Counters and two optional sources, reading
 * every figure afresh at each Collect() call. Collect() turns each counter into a family through
 * three builders: single() makes one unlabelled sample, labelled() makes one sample per
 * enumeration value, and closes() makes one sample per close code seen. Every builder goes through
 * sample(), which puts the value in the counter or gauge field according to the type. The fixed
 * families come first, then the registry's gauges when registry_sizes is set, then the
 * certificate's expiry when its time is known.
 */
#include "metrics/counters_collector.hpp"

#include <prometheus/metric_family.h>

#include <string>
#include <utility>

namespace metrics {

namespace {

using prometheus::ClientMetric;
using prometheus::MetricFamily;
using prometheus::MetricType;

// Label values in the order of each enumeration.
constexpr const char* transport_names[transport_count] = {"plain", "tls"};
// labelled() pairs name i with values[i], so each array must give exactly one name per enumerator,
// in the enumeration's order.
constexpr const char* refusal_names[refusal_count] = {"not_websocket", "forbidden", "draining", "over_limit"};
constexpr const char* handshake_failure_names[handshake_failure_count] = {"tls", "http", "timeout", "hello_refused"};
constexpr const char* message_kind_names[message_kind_count] = {"relay", "room_message", "control"};
constexpr const char* reload_outcome_names[reload_outcome_count] = {"loaded", "failed"};

// Only the field that matches the type is set. The other field keeps its default.
ClientMetric sample(MetricType type, double value, std::vector<ClientMetric::Label> labels = {}) {
    ClientMetric metric;
    metric.label = std::move(labels);
    if (type == MetricType::Counter)
        metric.counter.value = value;
    else
        metric.gauge.value = value;
    return metric;
}

// A family holding one sample with no labels.
MetricFamily single(std::string name, std::string help, MetricType type, double value) {
    return {std::move(name), std::move(help), type, {sample(type, value)}};
}

/// One sample per label value, every value present (a zero is a fact worth
/// graphing, and series that appear late confuse rate()).
template <typename Values, std::size_t N>
MetricFamily labelled(std::string name, std::string help, MetricType type, const std::string& label,
                      const char* const (&label_values)[N], const Values& values) {
    MetricFamily family{std::move(name), std::move(help), type, {}};
    // The values are read at indices 0 to N-1, so the container must hold at least N entries. The
    // signed open-connection gauges pass through the same double conversion as the counters.
    for (std::size_t i = 0; i < N; ++i)
        family.metric.push_back(sample(type, static_cast<double>(values[i]), {{label, label_values[i]}}));
    return family;
}

MetricFamily closes(const std::array<Count, close_code_slots>& counts) {
    MetricFamily family{"simple_server_connections_closed_total",
                        "WebSocket connections closed, by close code (1000-1015, other)",
                        MetricType::Counter,
                        {}};
    for (std::size_t slot = 0; slot < close_code_slots; ++slot) {
        if (counts[slot] == 0) continue;  // seventeen mostly idle series would only be noise
        // Slots below the last one stand for code 1000 + slot, so slot 6 is labelled "1006". The
        // last slot, 16, is labelled "other". This is the inverse of close_code_slot().
        const std::string code = slot + 1 < close_code_slots ? std::to_string(1000 + slot) : "other";
        family.metric.push_back(sample(MetricType::Counter, static_cast<double>(counts[slot]), {{"code", code}}));
    }
    return family;
}

}  // namespace

// Reads the shared Counters by reference at every scrape, so each scrape shows the counts as they
// stand at that moment.
std::vector<MetricFamily> CountersCollector::Collect() const {
    const auto& connections = counters_.connections;
    const auto& messages = counters_.messages;
    constexpr auto counter = MetricType::Counter;
    constexpr auto gauge = MetricType::Gauge;

    // The families appear in the scrape text in this order.
    std::vector<MetricFamily> families = {
        labelled("simple_server_connections_open", "Connections open now, by transport", gauge, "transport",
                 transport_names, connections.open),
        single("simple_server_connections_accepted_total", "Connections upgraded to WebSocket", counter,
               static_cast<double>(connections.accepted)),
        labelled("simple_server_connections_refused_total", "Requests refused instead of upgraded, by reason", counter,
                 "reason", refusal_names, connections.refused.values),
        labelled("simple_server_handshakes_failed_total", "Opening handshakes that failed, by reason", counter,
                 "reason", handshake_failure_names, connections.handshakes_failed.values),
        closes(connections.closes),
        labelled("simple_server_messages_received_total", "Messages received, by kind", counter, "kind",
                 message_kind_names, messages.received.values),
        labelled("simple_server_messages_sent_total", "Messages sent, by kind", counter, "kind", message_kind_names,
                 messages.sent.values),
        labelled("simple_server_received_bytes_total", "Bytes of messages received, by kind", counter, "kind",
                 message_kind_names, messages.received_bytes.values),
        labelled("simple_server_sent_bytes_total", "Bytes of messages sent, by kind", counter, "kind",
                 message_kind_names, messages.sent_bytes.values),
        single("simple_server_sends_dropped_total", "Sends given up because the receiver had gone", counter,
               static_cast<double>(messages.sends_dropped)),
        single("simple_server_sends_waited_total", "Sends that waited behind a slow receiver", counter,
               static_cast<double>(messages.sends_waited)),
        single("simple_server_keepalive_pings_total", "Keepalive pings sent", counter,
               static_cast<double>(messages.pings)),
        labelled("simple_server_certificate_reloads_total", "Certificate reloads, by outcome", counter, "outcome",
                 reload_outcome_names, counters_.reloads.values),
    };

    // An unset std::function tests false, so without one the four registry gauges are left out
    // rather than shown as zero.
    if (registry_sizes) {
        // What this node holds: in a cluster each node counts its own.
        const RegistrySizes sizes = registry_sizes();
        families.push_back(
            single("simple_server_peers", "Peers registered on this node", gauge, static_cast<double>(sizes.peers)));
        families.push_back(single("simple_server_sessions", "Open peer-to-peer sessions with a partner on this node",
                                  gauge, static_cast<double>(sizes.sessions)));
        families.push_back(single("simple_server_rooms", "Rooms with at least one member on this node", gauge,
                                  static_cast<double>(sizes.rooms)));
        families.push_back(single("simple_server_room_members", "Memberships in rooms of the peers on this node", gauge,
                                  static_cast<double>(sizes.room_members)));
    }
    if (certificate_not_after) {
        // duration_cast truncates toward zero, so any fraction of a second in notAfter is dropped.
        const auto seconds =
            std::chrono::duration_cast<std::chrono::seconds>(certificate_not_after->time_since_epoch()).count();
        families.push_back(single("simple_server_certificate_expiry_timestamp_seconds",
                                  "When the loaded TLS certificate expires (its notAfter), in Unix time", gauge,
                                  static_cast<double>(seconds)));
    }
    return families;
}

}  // namespace metrics
