#include "meeting_recorder/records.hpp"

#include <algorithm>
#include <functional>
#include <span>

#include "support/uuid.hpp"

namespace meeting_recorder {

namespace json = support::json;
using json::Value;

namespace {

// A read failure inside the value reader; turned into the error value at the public entry points.
struct Failure {
    std::string message;
};

// How a found value is named in "invalid type" texts.
std::string describe(const Value& v) {
    switch (v.type()) {
        case Value::value_t::null: return "null";
        case Value::value_t::boolean: return v.get<bool>() ? "boolean `true`" : "boolean `false`";
        case Value::value_t::number_unsigned:
            return json::describe_number({json::Number::Kind::unsigned_int, v.get<std::uint64_t>(), 0, 0});
        case Value::value_t::number_integer:
            return json::describe_number({json::Number::Kind::signed_int, 0, v.get<std::int64_t>(), 0});
        case Value::value_t::number_float:
            return json::describe_number({json::Number::Kind::floating, 0, 0, v.get<double>()});
        case Value::value_t::string: return json::describe_string(v.get_ref<const std::string&>());
        case Value::value_t::array: return "sequence";
        case Value::value_t::object: return "map";
        default: return "unit";
    }
}

[[noreturn]] void invalid_type(const Value& v, std::string_view expected) {
    throw Failure{"invalid type: " + describe(v) + ", expected " + std::string(expected)};
}

std::string read_string(const Value& v) {
    if (!v.is_string()) invalid_type(v, "a string");
    return v.get<std::string>();
}

std::uint32_t read_u32(const Value& v) {
    if (v.is_number_unsigned()) {
        const auto n = v.get<std::uint64_t>();
        if (n > 0xFFFFFFFFull) throw Failure{"invalid value: integer `" + std::to_string(n) + "`, expected u32"};
        return static_cast<std::uint32_t>(n);
    }
    if (v.is_number_integer()) {
        const auto n = v.get<std::int64_t>();
        if (n < 0 || n > 0xFFFFFFFFll) throw Failure{"invalid value: integer `" + std::to_string(n) + "`, expected u32"};
        return static_cast<std::uint32_t>(n);
    }
    invalid_type(v, "u32");
}

std::vector<std::uint32_t> read_u32_list(const Value& v) {
    if (!v.is_array()) invalid_type(v, "a sequence");
    std::vector<std::uint32_t> out;
    out.reserve(v.size());
    for (const auto& e : v) out.push_back(read_u32(e));
    return out;
}

// An enumeration: the name as a string, or an object with exactly one key (the name) whose value is null.
template <class E>
E read_enum(const Value& v) {
    std::string name;
    const Value* inner = nullptr;
    if (v.is_string()) {
        name = v.get<std::string>();
    } else if (v.is_object()) {
        if (v.size() != 1) throw Failure{"invalid value: map, expected map with a single key"};
        name = v.begin().key();
        inner = &v.begin().value();
    } else {
        invalid_type(v, "string or map");
    }
    const auto e = json::enum_from_name<E>(name);
    if (!e) throw Failure{unknown_variant_text<E>(name)};
    if (inner && !inner->is_null()) invalid_type(*inner, "unit");
    return *e;
}

template <class T, class F>
std::optional<T> read_optional(const Value& v, F read) {
    if (v.is_null()) return std::nullopt;
    return read(v);
}

// One member of a record read from a value: its name, whether it may be absent, and how to store it.
struct Member {
    std::string_view name;
    bool required;
    std::function<void(const Value&)> read;
};

// Reads a record in object or array form by the rules in records.hpp.
void read_record(const Value& v, std::string_view record, std::span<const Member> members) {
    const std::string expected = "struct " + std::string(record);
    if (v.is_array()) {
        for (std::size_t i = 0; i < members.size(); ++i) {
            if (i >= v.size()) {
                throw Failure{"invalid length " + std::to_string(v.size()) + ", expected " + expected + " with " +
                              std::to_string(members.size()) + " elements"};
            }
            members[i].read(v[i]);
        }
        if (v.size() > members.size()) {
            throw Failure{"invalid length " + std::to_string(v.size()) + ", expected fewer elements in array"};
        }
        return;
    }
    if (!v.is_object()) invalid_type(v, expected);
    // Keys in ascending byte order; std::string compares bytes as unsigned characters.
    std::vector<const std::string*> keys;
    keys.reserve(v.size());
    for (auto it = v.begin(); it != v.end(); ++it) keys.push_back(&it.key());
    std::sort(keys.begin(), keys.end(), [](const std::string* a, const std::string* b) { return *a < *b; });
    std::vector<bool> seen(members.size(), false);
    for (const std::string* key : keys) {
        for (std::size_t i = 0; i < members.size(); ++i) {
            if (members[i].name != *key) continue;
            members[i].read(v.at(*key));
            seen[i] = true;
            break;
        }
    }
    for (std::size_t i = 0; i < members.size(); ++i) {
        if (!seen[i] && members[i].required) throw Failure{"missing field `" + std::string(members[i].name) + "`"};
    }
}

DeliveryReceiptView read_receipt(const Value& v) {
    DeliveryReceiptView out;
    const Member members[] = {
        {"event_id", true, [&](const Value& x) { out.event_id = read_string(x); }},
        {"status", true, [&](const Value& x) { out.status = read_string(x); }},
        {"attempts", true, [&](const Value& x) { out.attempts = read_u32(x); }},
        {"receipt_id", false, [&](const Value& x) { out.receipt_id = read_optional<std::string>(x, read_string); }},
    };
    read_record(v, "DeliveryReceiptView", members);
    return out;
}

MeetingView read_view(const Value& v) {
    MeetingView out;
    const Member members[] = {
        {"id", true, [&](const Value& x) { out.id = read_string(x); }},
        {"pairing_kind", true, [&](const Value& x) { out.pairing_kind = read_enum<PairingKind>(x); }},
        {"capture_mode", true, [&](const Value& x) { out.capture_mode = read_enum<CaptureMode>(x); }},
        {"client_id", false, [&](const Value& x) { out.client_id = read_optional<std::string>(x, read_string); }},
        {"title", true, [&](const Value& x) { out.title = read_string(x); }},
        {"state", true, [&](const Value& x) { out.state = read_enum<MeetingState>(x); }},
        {"received_chunks", true, [&](const Value& x) { out.received_chunks = read_u32(x); }},
        {"missing_chunks", true, [&](const Value& x) { out.missing_chunks = read_u32_list(x); }},
        {"stop_reason", false,
         [&](const Value& x) { out.stop_reason = read_optional<StopReason>(x, read_enum<StopReason>); }},
        {"delivery", false,
         [&](const Value& x) { out.delivery = read_optional<DeliveryReceiptView>(x, read_receipt); }},
        {"failure", false, [&](const Value& x) { out.failure = read_optional<std::string>(x, read_string); }},
    };
    read_record(v, "MeetingView", members);
    return out;
}

template <class T, class F>
std::expected<T, std::string> catching(F f) {
    try {
        return f();
    } catch (Failure& e) {
        return std::unexpected(std::move(e.message));
    }
}

}  // namespace

std::string cut_title(std::string_view title) {
    std::size_t chars = 0;
    for (std::size_t i = 0; i < title.size(); ++i) {
        // A code point starts at every byte that is not a continuation byte (10xxxxxx).
        if ((static_cast<unsigned char>(title[i]) & 0xC0) != 0x80) {
            if (chars == max_title_chars) return std::string(title.substr(0, i));
            ++chars;
        }
    }
    return std::string(title);
}

CreateMeetingRequest new_create_meeting_request(std::string_view title, support::UtcDateTime started_at,
                                                CaptureMode mode) {
    CreateMeetingRequest r;
    r.title = cut_title(title);
    r.idempotency_key = support::Uuid::new_v4().hyphenated();
    r.started_at = started_at;
    r.capture_mode = mode;
    return r;
}

std::string write_create_meeting_request(const CreateMeetingRequest& request) {
    // Strings, a date-time and enumerations only: writing them cannot fail.
    return json::write(json::Codec<CreateMeetingRequest>::write(request), json::Layout::compact);
}

std::string write_finalize_meeting_request(const FinalizeMeetingRequest& request) {
    return json::write(json::Codec<FinalizeMeetingRequest>::write(request), json::Layout::compact);
}

std::expected<MeetingView, std::string> read_meeting_view(const Value& value) {
    return catching<MeetingView>([&] { return read_view(value); });
}

std::expected<DeliveryReceiptView, std::string> read_delivery_receipt_view(const Value& value) {
    return catching<DeliveryReceiptView>([&] { return read_receipt(value); });
}

std::expected<std::vector<std::uint32_t>, std::string> read_missing_chunks(const Value& value) {
    return catching<std::vector<std::uint32_t>>([&] { return read_u32_list(value); });
}

std::string read_error_text(const Value& value) {
    if (!value.is_object()) return {};
    const auto it = value.find("error");
    if (it == value.end() || !it->is_string()) return {};
    return it->get<std::string>();
}

std::vector<std::uint32_t> read_error_missing_chunks(const Value& value) {
    if (!value.is_object()) return {};
    const auto it = value.find("missing_chunks");
    if (it == value.end()) return {};
    auto list = read_missing_chunks(*it);
    return list ? std::move(*list) : std::vector<std::uint32_t>{};
}

}  // namespace meeting_recorder
