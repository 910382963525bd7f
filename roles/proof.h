// roles/proof.h: how bridges of this project prove their address to each other, and tag what a
// proven peer sends. The datagrams are laid out in protocol/wire.h.
//
// The server answers a hello with a challenge to the address the hello claims: a cookie, a keyed
// hash of that address, its port, a step of time and the joining bridge's nonce under a secret
// renewed at every step, and the key for the peer's frames, a keyed hash of the address, port
// and nonce under a secret of the server's run. Both are worked out again from the response, so
// the server keeps nothing for a hello: only a good response takes an entry. A forger that
// cannot receive at the address it claims never sees the challenge: it can neither answer it nor
// tag a frame. One that can (on the path between the two, or on a shared link that shows it the
// traffic) learns both, as it could read and change the frames themselves; the proof does not
// hide the game or keep such a one out, and renewals keep the key's use to the address's owner
// only as long as the owner alone receives there.
#pragma once

#include <cstdint>

#include "net/datagrams.h"
#include "net/siphash.h"

// --- The serving side ---------------------------------------------------------------------------

// 1 when the server can ask for proof: its secrets are made (drawn from the platform's random
// source at the first call). 0 when that source could not be read: joins are then taken as the
// plain kind, and hellos go unanswered.
int ProofServing();
// The challenge for `hello` from `address`, into `challenge` (kProofChallengeLength bytes);
// 0 for a hello of another version, or when the server cannot ask for proof.
int BuildChallenge(const std::uint8_t *hello, std::uint32_t address, std::uint8_t *challenge);
// 1 when `response` from `address` carries the cookie of this step or the last, with `key` the
// tag key its challenge carried.
int CheckResponse(const std::uint8_t *response, std::uint32_t address, SipKey *key);
// 1 when the tag of the kTaggedClientFrameLength bytes at `frame` is good under `key`.
int FrameTagGood(const SipKey &key, const std::uint8_t *frame);

// --- The joining side ---------------------------------------------------------------------------

// The hello a connect sends, into `hello` (kProofHelloLength bytes), with the bridge's nonce,
// drawn at the first connect. 0 when the platform's random source could not be read for it: the
// connect then joins as a bridge that does not prove.
int BeginProof(std::uint8_t *hello);
// The hello of the link's nonce again, for a renewal.
void RenewalHello(std::uint8_t *hello);
// A challenge from `source` answering this bridge's hello: 1 with its response in `response`
// (kProofResponseLength bytes, of `type`: PKT_PROOF_RESPONSE for a connect's, PKT_PROOF_RENEWAL
// for a joined bridge's), and its key and sender remembered for ProofLearnedFrom. 0 for a
// challenge to another nonce, or when no hello went out.
int TakeChallenge(const std::uint8_t *challenge, std::uint32_t source, std::uint8_t *response,
                  std::uint8_t type = PKT_PROOF_RESPONSE);
// 1 when a challenge from `address` was taken (of the last four servers that sent one), with the
// key its latest carried in `key`.
int ProofLearnedFrom(std::uint32_t address, SipKey *key);
// The 64 bytes at `frame` with their tag under `key`, into `tagged` (kTaggedClientFrameLength).
void TagFrame(const SipKey &key, const std::uint8_t *frame, std::uint8_t *tagged);

// The proof's state as at process start: no secret drawn, no link's nonce.
void ResetProof();
