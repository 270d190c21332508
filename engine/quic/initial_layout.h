// The frames of the client's Initial packets laid out as the browser lays them out: the
// CRYPTO data of a packet cut into several frames, a few PINGs, the padding spread between
// them, all in random order. Anyone who opens Initial packets (their keys follow from the
// connection id) would otherwise see one CRYPTO frame and a tail of padding, which no browser
// sends.
//
// A packet keeps its size and carries the same CRYPTO bytes at the same offsets. ngtcp2 keeps
// its own record of the CRYPTO data in each packet it wrote, not of how the data was framed,
// and never reads a packet again once written, so loss recovery and acknowledgements go on
// as before. Runs on the packets of a batch before their protection is applied, while the
// handshake lasts; packets of other kinds are never looked at past their first byte.
#pragma once

#include <cstdint>
#include <span>

namespace hushway::quic {

class PacketBatch;

// Lays out afresh the payload (the frames, in the clear) of one Initial packet in four random
// steps: cut CRYPTO frames (up to 10 cuts, paid from the padding), add PINGs (up to 9, a byte
// of padding each), put a padding run of random length before each frame with the rest at
// the end, and shuffle the lot. Returns false and leaves the payload as it is when it holds
// a frame other than CRYPTO, PING and PADDING, or no CRYPTO frame.
bool ScatterInitialFrames(std::span<uint8_t> payload);

// ScatterInitialFrames on each Initial packet of `batch` whose protection is still to come.
void ScatterInitialPackets(PacketBatch& batch);

}  // namespace hushway::quic
