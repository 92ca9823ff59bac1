/*
 * Reads the service's reply records from the strict pull reader. Each public reader builds a small
 * table of Field entries whose lambdas write into a local record, then hands the table to
 * read_struct. read_struct accepts either an object or an array of the members in table order.
 * parse_whole runs one reader over a whole body and then lets the reader check what follows the
 * record.
 */
#include "api/records.h"

#include <functional>
#include <span>

namespace tracker::api {
namespace {

using json::EventKind;
using json::PullReader;

// The seen flag is per call: each reader builds a fresh table, so a record's duplicate and
// missing-field checks never leak into the next record.
struct Field {
  const char* name;
  std::function<Result<void>(PullReader&)> read;
  bool seen = false;
};

Error invalid_type(const PullReader& reader, const json::Event& met, std::string_view expected) {
  return reader.error_here("invalid type: " + json::describe(met) + ", expected " + std::string(expected));
}

Result<void> read_string(PullReader& reader, std::string& out) {
  auto event = reader.next();
  if (!event) return event.error();
  if (event->kind != EventKind::String) return invalid_type(reader, *event, "a string");
  out = std::move(event->text);
  return {};
}

// The output vector is cleared first, so entries from an earlier read never mix with this one.
Result<void> read_legendaries(PullReader& reader, std::vector<Legendary>& out) {
  auto event = reader.next();
  if (!event) return event.error();
  if (event->kind != EventKind::BeginArray) return invalid_type(reader, *event, "a sequence");
  out.clear();
  for (;;) {
    auto kind = reader.peek();
    if (!kind) return kind.error();
    if (*kind == EventKind::EndArray) {
      auto end = reader.next();
      if (!end) return end.error();
      return {};
    }
    if (out.size() >= kMaxLegendaries) {
      // The picker has all it can use; the rest is only read past.
      if (auto skipped = reader.skip_value(); !skipped) return skipped.error();
      continue;
    }
    auto entry = read_legendary(reader);
    if (!entry) return entry.error();
    out.push_back(std::move(entry.value()));
  }
}

// One record in object or array form; `fields` in declaration order.
Result<void> read_struct(PullReader& reader, std::string_view struct_name, std::span<Field> fields) {
  auto first = reader.next();
  if (!first) return first.error();
  const std::string expected = "struct " + std::string(struct_name);

  if (first->kind == EventKind::BeginObject) {
    for (;;) {
      auto event = reader.next();
      if (!event) return event.error();
      if (event->kind == EventKind::EndObject) break;
      Field* field = nullptr;
      // Member names are compared against every entry, with no early exit; an unknown name is
      // skipped whatever its value's shape.
      for (auto& f : fields)
        if (event->text == f.name) field = &f;
      if (field == nullptr) {
        if (auto skipped = reader.skip_value(); !skipped) return skipped.error();
        continue;
      }
      // A repeated member is refused before its value is read, so the error's position is just
      // after the repeated name.
      if (field->seen) return reader.error_here("duplicate field `" + std::string(field->name) + "`");
      field->seen = true;
      if (auto read = field->read(reader); !read) return read.error();
    }
    // Missing members are checked only once the object has closed, in table order. For Linked,
    // {"name":"x"} reports "missing field `token`".
    for (const auto& f : fields)
      if (!f.seen) return reader.error_here("missing field `" + std::string(f.name) + "`");
    return {};
  }

  if (first->kind == EventKind::BeginArray) {
    // For Linked, ["t"] meets EndArray at i = 1, consumes it and reports "invalid length 1,
    // expected struct Linked with 2 elements".
    for (std::size_t i = 0; i < fields.size(); ++i) {
      auto kind = reader.peek();
      if (!kind) return kind.error();
      if (*kind == EventKind::EndArray) {
        auto end = reader.next();
        if (!end) return end.error();
        return reader.error_here("invalid length " + std::to_string(i) + ", expected " + expected + " with " +
                                 std::to_string(fields.size()) + " elements");
      }
      if (auto read = fields[i].read(reader); !read) return read.error();
    }
    auto kind = reader.peek();
    if (!kind) return kind.error();
    // An array with more elements than fields, such as ["t","n","x"] for Linked, stops here.
    if (*kind != EventKind::EndArray) return reader.error_here("trailing characters");
    auto end = reader.next();
    if (!end) return end.error();
    return {};
  }

  // A string, number or other scalar where a record belongs is reported as expecting "struct
  // Legendary", "struct Me" or "struct Linked".
  return invalid_type(reader, *first, expected);
}

template <class T>
Result<T> parse_whole(std::string_view body, Result<T> (*read)(PullReader&)) {
  PullReader reader(body);
  auto record = read(reader);
  // The prefix goes on both the record's own errors and on what finish() reports about input left
  // after the record.
  if (!record) return Error{"Failed to read JSON: " + record.error_text()};
  if (auto done = reader.finish(); !done) return Error{"Failed to read JSON: " + done.error_text()};
  return record;
}

}  // namespace

Result<Legendary> read_legendary(PullReader& reader) {
  Legendary out;
  // The lambdas capture out by reference, so they are only valid while this call runs, which
  // covers read_struct.
  Field fields[] = {
      {"key", [&](PullReader& r) { return read_string(r, out.key); }},
      {"name", [&](PullReader& r) { return read_string(r, out.name); }},
  };
  if (auto read = read_struct(reader, "Legendary", fields); !read) return read.error();
  return out;
}

Result<Me> read_me(PullReader& reader) {
  Me out;
  Field fields[] = {
      {"name", [&](PullReader& r) { return read_string(r, out.name); }},
      {"legendaries", [&](PullReader& r) { return read_legendaries(r, out.legendaries); }},
  };
  if (auto read = read_struct(reader, "Me", fields); !read) return read.error();
  return out;
}

Result<Linked> read_linked(PullReader& reader) {
  Linked out;
  Field fields[] = {
      {"token", [&](PullReader& r) { return read_string(r, out.token); }},
      {"name", [&](PullReader& r) { return read_string(r, out.name); }},
  };
  if (auto read = read_struct(reader, "Linked", fields); !read) return read.error();
  return out;
}

Result<Me> parse_me(std::string_view body) {
  return parse_whole<Me>(body, &read_me);
}
Result<Linked> parse_linked(std::string_view body) {
  return parse_whole<Linked>(body, &read_linked);
}

}  // namespace tracker::api
