#pragma once
// What one game-cache file gives: the stats part and the deck part, pulled from the file piece by piece.
// Only the game-cache reader uses this.

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "tracking/game_cache_tree.h"

namespace tracker::detail {

// The four stats the snapshot is made of; every other stat name plays no part.
enum StatIndex : std::size_t { kActiveDeck, kLastMatchPlayed, kLastMatchId, kResults, kStatCount };

using StatsPart = std::array<std::optional<std::string>, kStatCount>;

struct Deck {
  std::string name;
  std::vector<std::string> card_keys;
};

// Deck item id -> the last usable deck of that id.
using DeckPart = std::unordered_map<std::string, Deck>;

struct Parsed {
  bool valid = false;  // one JSON text
  std::optional<StatsPart> stats;
  std::optional<DeckPart> deck;
};

struct Opened {
  Parsed parsed;
  FileEntry identity;   // as fstat saw the file before reading
  bool steady = false;  // unchanged while it was read
  std::size_t bytes = 0;
};

// A file read and parsed. Opens without blocking (a FIFO or device must not hang us) and reads only regular
// files up to the cap, parsing as the pieces come in.
std::optional<Opened> read_cache_file(const std::string& path, std::size_t piece_bytes);

}  // namespace tracker::detail
