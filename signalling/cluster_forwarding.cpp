/*
 * Builds and parses the route and batch texts the header describes, by plain string assembly and a
 * length-prefixed split. route() and owner_of() write and read a route's leading owner; append()
 * grows a batch on the sending node that split_batch() takes apart on the receiving one, giving
 * views into the payload.
 */
#include "signalling/cluster_forwarding.hpp"

#include "text/words.hpp"

#include <algorithm>
#include <charconv>
#include <stdexcept>

namespace signalling::forwarding {

namespace {

// Finds the space after the owner and requires at least the kind and its following space after it:
// "a@n S x" gives 3, while "a@n S" throws.
std::size_t checked_route_space(std::string_view route) {
    const std::size_t space = route.find(' ');
    if (space == std::string_view::npos || route.size() < space + 3)
        throw std::logic_error("not a cluster route: '" + std::string(route) + "'");
    return space;
}

}  // namespace

std::string route(std::string_view owner, char kind, std::string_view check) {
    std::string address(owner);
    address += ' ';
    address += kind;
    address += ' ';
    address += check;
    return address;
}

std::string_view owner_of(std::string_view route) { return route.substr(0, checked_route_space(route)); }

void append(std::string& batch, std::string_view route, std::string_view id, const ws::Message& message) {
    const std::size_t space = checked_route_space(route);
    const std::string_view check = route.substr(space + 3);
    if (batch.empty()) batch = "MB";
    // Counts "M", the kind, a space, the id, a space, the check, the " t "/" b " marker and the
    // data: id "p1", check "q", data "hi" gives 12, so the item is "12:MS p1 q t hi".
    const std::size_t size = 2 + 1 + id.size() + 1 + check.size() + 3 + message.data.size();
    batch += std::to_string(size);
    batch += ":M";
    batch += route[space + 1];
    batch += ' ';
    batch += id;
    batch += ' ';
    batch += check;
    batch += message.binary ? " b " : " t ";
    batch += message.data;
}

bool is_batch(std::string_view payload) { return payload.starts_with("MB"); }

std::vector<Forwarded> split_batch(std::string_view payload) {
    std::string_view items = payload.substr(2);
    std::vector<Forwarded> messages;
    while (!items.empty()) {
        const std::size_t colon = items.find(':');
        std::size_t size = 0;
        // Digits are parsed only up to the colon; without a colon the check below throws.
        const auto [end, error] = std::from_chars(items.data(), items.data() + std::min(colon, items.size()), size);
        // The digits must run exactly to the colon and the size must fit in what follows it, so a
        // truncated item throws instead of reading past the payload.
        if (colon == std::string_view::npos || error != std::errc() || end != items.data() + colon ||
            size > items.size() - colon - 1)
            throw std::runtime_error("malformed batch of forwarded messages");
        std::string_view rest = items.substr(colon + 1, size);
        items.remove_prefix(colon + 1 + size);
        // Items too short or not MS/MR are skipped, not rejected; their bytes were already
        // consumed above.
        if (rest.size() <= 2 || rest[0] != 'M' || (rest[1] != 'S' && rest[1] != 'R')) continue;
        const char kind = rest[1];
        // Drops "M", the kind and the space after it.
        rest.remove_prefix(3);
        const std::string_view id = text::cut_word(rest);
        const std::string_view check = text::cut_word(rest);
        const std::string_view type = text::cut_word(rest);
        messages.push_back(Forwarded{kind, id, check, ws::Message{std::string(rest), type == "b"}});
    }
    return messages;
}

}  // namespace signalling::forwarding
