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
//
// A server with a password asks for it in its challenges. The response then carries a keyed hash
// of the cookie under a key made from the password, and the frames' tag key is folded with that
// key too, so a frame tagged by whoever lacks the password fails. The password is never sent;
// but one exchange captured on its path (a challenge and its response) lets its captor try
// passwords at leisure, three hashes a guess, millions a second on one core: a word is found at
// once, eight letters within hours. Twelve or more random letters and digits (or five random
// words) are out of such reach.
#pragma once

#include <cstdint>

#include "net/datagrams.h"
#include "net/siphash.h"

// The password of the settings ([network] password), its key made here once at start; empty:
// none. A server asks for it, a joining bridge gives it to a server that asks.
void SetProofPassword(const char *password);
// 1 when a password is set: the server takes no proven peer without it.
int ProofAsksPassword();

// --- The serving side ---------------------------------------------------------------------------

// 1 when the server can ask for proof: its secrets are made (drawn from the platform's random
// source at the first call). 0 when that source could not be read: joins are then taken as the
// plain kind, and hellos go unanswered.
int ProofServing();
// The challenge for `hello` from `address`, into `challenge` (kProofChallengeLength bytes);
// 0 for a hello of another version, or when the server cannot ask for proof.
int BuildChallenge(const std::uint8_t *hello, std::uint32_t address, std::uint8_t *challenge);
// 1 when `response` from `address` carries the cookie of this step or the last (and the password,
// when one is asked), with `key` the tag key its frames are tagged under.
int CheckResponse(const std::uint8_t *response, std::uint32_t address, SipKey *key);
// 1 when `response` from `address` carries a good cookie and fails on its password alone, with
// the challenge that says so in `refusal` (kProofChallengeLength bytes): it goes only to an
// address that received its challenge, and names the nonce only that receiver knows, so no one
// else can make a client believe its password was refused.
int BuildPasswordRefusal(const std::uint8_t *response, std::uint32_t address, std::uint8_t *refusal);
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
// challenge to another nonce, when no hello went out, and for a challenge that asks a password
// this bridge lacks or that says it was refused (PasswordTrouble tells which).
int TakeChallenge(const std::uint8_t *challenge, std::uint32_t source, std::uint8_t *response,
                  std::uint8_t type = PKT_PROOF_RESPONSE);
// 1 when a challenge from `address` was taken (of the last four servers that sent one), with the
// key its latest carried in `key`.
int ProofLearnedFrom(std::uint32_t address, SipKey *key);
// The 64 bytes at `frame` with their tag under `key`, into `tagged` (kTaggedClientFrameLength).
void TagFrame(const SipKey &key, const std::uint8_t *frame, std::uint8_t *tagged);

// What a server said of this bridge's password since its latest connect began: a line for the
// panel and the log, or null when nothing was amiss.
constexpr const char kPasswordAskedLine[] = "Server asks for a password";
constexpr const char kPasswordRefusedLine[] = "Password refused by the server";
const char *PasswordTrouble();

// The proof's state as at process start: no secret drawn, no link's nonce.
void ResetProof();
