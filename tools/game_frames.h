// tools/game_frames.h: what the frames of quelmctl's game carry in their game data, so that
// whoever reads them (quelmctl itself, the demo, the bench) can count frames and time them.
// Read by protocol/wire.py's load() as well: constants only, nothing included.
#pragma once

#include <cstdint>

constexpr int kClientCounterOffset = 5;      // u32 frame counter, after the slot number
constexpr int kClientStampOffset = 9;        // u32 writer's clock in milliseconds
constexpr int kServerCounterOffset = 2;      // u32 frame counter, after the length word
constexpr int kServerStampOffset = 6;        // u32 writer's clock in milliseconds
constexpr std::uint16_t kServerFrameDefault = 64;
