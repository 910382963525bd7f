-- tools/wireshark/quelm.lua: a Wireshark and tshark dissector for the datagrams that QUELM
-- bridges exchange on UDP port 28000.
--
--   wireshark -X lua_script:tools/wireshark/quelm.lua game.pcap
--   tshark -r game.pcap -X lua_script:tools/wireshark/quelm.lua -Y quelm
--
-- A datagram is its content alone, so the dissector names it the way the receiving bridges
-- tell kinds apart: by its length first, then by byte 0.
--
--   2 bytes, byte 0 a control type    search, search reply (byte 1 echoed), ping, connect
--   64 bytes                           a client frame (slot number in bytes 3-4), or a server
--                                      game's 64-byte frame: see "64 bytes" below
--   40 bytes up to a command payload   a server frame (bytes 0-1 are the game's length word)
--   16, 35, 26, 26 bytes, byte 0 32 to 35   the proof of bridges of this project: a bridge's
--                                      hello, the server's challenge, the response, a renewal's
--   72 bytes                           a client frame and its tag, from a bridge that proved its
--                                      address, or a server game's 72-byte frame: as 64 bytes
--   anything else                      not a bridge datagram: every receiver discards it
--
-- An empty datagram reaches no dissector: Wireshark shows it as UDP with Len=0.
--
-- Filterable fields: quelm.kind ("search", "search reply", "ping", "connect", "client frame",
-- "server frame", "proof hello", "proof challenge", "proof response", "proof renewal", "not a bridge
-- datagram"), quelm.length, quelm.type, quelm.byte1, quelm.ping
-- ("request" or "echo"), quelm.slot, quelm.table_slot, quelm.frame_byte0, quelm.length_word,
-- quelm.length_matches, quelm.decided_by.

-- BEGIN constants of protocol/wire.h: written by tools/wireshark/lua_constants.py --write
local kPayloadSize = 4092
local GAME_PORT = 28000
local PKT_SEARCH = 2
local PKT_SEARCH_REPLY = 4
local PKT_PING = 8
local PKT_CONNECT = 16
local kControlLength = 2
local kClientFrameLength = 64
local kClientFrameSlotOffset = 3
local kServerFrameMinimum = 40
local PKT_PROOF_HELLO = 32
local PKT_PROOF_CHALLENGE = 33
local PKT_PROOF_RESPONSE = 34
local PKT_PROOF_RENEWAL = 35
local kJoinAwaitsProof = 81
local kProofHelloLength = 16
local kProofChallengeLength = 35
local kProofResponseLength = 26
local kTaggedClientFrameLength = 72
local kSlotCount = 9
local kSlotAlias = 65535
-- END constants

local KIND_SEARCH = "search"
local KIND_SEARCH_REPLY = "search reply"
local KIND_PING = "ping"
local KIND_CONNECT = "connect"
local KIND_CLIENT_FRAME = "client frame"
local KIND_SERVER_FRAME = "server frame"
local KIND_OTHER = "not a bridge datagram"

-- The proof's datagrams by byte 0: each has one length.
local PROOF_KINDS = {
    [PKT_PROOF_HELLO] = {kProofHelloLength, "proof hello", "Proof hello: a bridge's nonce"},
    [PKT_PROOF_CHALLENGE] = {kProofChallengeLength, "proof challenge",
                             "Proof challenge: sent to the address the hello claims"},
    [PKT_PROOF_RESPONSE] = {kProofResponseLength, "proof response", "Proof response: the challenge sent back"},
    [PKT_PROOF_RENEWAL] = {kProofResponseLength, "proof renewal",
                           "Proof renewal: a joined bridge's challenge sent back"},
}

-- The proof's kind of a datagram, or nil.
local function proof_kind(buffer, length)
    if length == 0 then return nil end
    local kind = PROOF_KINDS[buffer(0, 1):uint()]
    if kind and kind[1] == length then return kind end
    return nil
end

local CONTROL_KINDS = {
    [PKT_SEARCH] = KIND_SEARCH,
    [PKT_SEARCH_REPLY] = KIND_SEARCH_REPLY,
    [PKT_PING] = KIND_PING,
    [PKT_CONNECT] = KIND_CONNECT,
}

local LAST_SLOT = kSlotCount - 1
local LENGTH_WORD_SIZE = 2

local quelm = Proto("quelm", "QUELM bridge datagram")

local fields = {
    kind = ProtoField.string("quelm.kind", "Kind"),
    length = ProtoField.uint32("quelm.length", "Datagram length", base.DEC),
    type = ProtoField.uint8("quelm.type", "Control type", base.DEC, CONTROL_KINDS),
    byte1 = ProtoField.uint8("quelm.byte1", "Byte 1", base.HEX),
    ping = ProtoField.string("quelm.ping", "Ping", base.ASCII,
                             "request or echo: the echo is the same datagram sent back"),
    slot = ProtoField.uint16("quelm.slot", "Slot number", base.DEC),
    table_slot = ProtoField.uint8("quelm.table_slot", "Slot in the server's table", base.DEC),
    frame_byte0 = ProtoField.uint8("quelm.frame_byte0", "Byte 0", base.HEX),
    length_word = ProtoField.uint16("quelm.length_word", "Length word", base.DEC),
    length_matches = ProtoField.bool("quelm.length_matches", "Length word matches the datagram's length"),
    decided_by = ProtoField.string("quelm.decided_by", "64 bytes decided by"),
}
quelm.fields = {fields.kind, fields.length, fields.type, fields.byte1, fields.ping, fields.slot,
                fields.table_slot, fields.frame_byte0, fields.length_word, fields.length_matches,
                fields.decided_by}

local experts = {
    other = ProtoExpert.new("quelm.not_bridge", "Not a bridge datagram: every bridge discards it",
                            expert.group.UNDECODED, expert.severity.NOTE),
    no_slot = ProtoExpert.new("quelm.no_such_slot", "No slot has this number: the server drops the frame",
                              expert.group.PROTOCOL, expert.severity.WARN),
    silent = ProtoExpert.new("quelm.byte0_zero", "Byte 0 is 0: a bridge never sends such a client frame",
                             expert.group.PROTOCOL, expert.severity.WARN),
    mismatch = ProtoExpert.new("quelm.length_mismatch", "The length word differs from the datagram's length",
                               expert.group.PROTOCOL, expert.severity.WARN),
}
quelm.experts = {experts.other, experts.no_slot, experts.silent, experts.mismatch}

-- What the capture has shown so far, read in packet order on the first pass:
--   joined[client .. ">" .. server]: a connect went from client to server;
--   pending[from .. ">" .. to .. ">" .. byte1]: pings from one to the other not yet echoed.
-- Each packet's decision is kept by its number, so a packet looked at again (the second pass,
-- a click in Wireshark) reads the same as on the first pass.
local joined, pending, decided

local function forget()
    joined, pending, decided = {}, {}, {}
end
forget()
quelm.init = forget

local function pair(from, to) return from .. ">" .. to end

-- 64 bytes. A server takes every 64-byte datagram as a client frame, a client takes any datagram
-- of 40 bytes or more from its server as a server frame, so the length cannot tell; a server
-- game may well send 64-byte frames, and then its length word reads 64. The rule, in order:
--   1. a connect from the sender to the receiver seen earlier in the capture: a client frame;
--      one from the receiver to the sender: a server frame (when both were seen, go on to 2);
--   2. otherwise the length word: 64 is a server frame, any other value a client frame.
-- The result depends on the capture alone, never on the order in which packets are looked at.
-- A 72-byte datagram, a tagged client frame or a server game's frame of that length, is told by
-- the same rule.
local function decide_64(buffer, from, to, length)
    local up, down = joined[pair(from, to)], joined[pair(to, from)]
    if up and not down then return KIND_CLIENT_FRAME, "connect seen" end
    if down and not up then return KIND_SERVER_FRAME, "connect seen" end
    if buffer(0, LENGTH_WORD_SIZE):le_uint() == length then
        return KIND_SERVER_FRAME, "length word"
    end
    return KIND_CLIENT_FRAME, "length word"
end

-- Names the datagram on the first pass, learning from it what later ones need.
local function decide(buffer, pinfo, length)
    local from, to = tostring(pinfo.net_src), tostring(pinfo.net_dst)
    local decision = {}
    if length == kControlLength then
        local kind = CONTROL_KINDS[buffer(0, 1):uint()]
        decision.kind = kind or KIND_OTHER
        if kind == KIND_CONNECT then
            joined[pair(from, to)] = true
        elseif kind == KIND_PING then
            local byte1 = buffer(1, 1):uint()
            local answered = pair(pair(to, from), byte1)
            if (pending[answered] or 0) > 0 then
                pending[answered] = pending[answered] - 1
                decision.ping = "echo"
            else
                local asked = pair(pair(from, to), byte1)
                pending[asked] = (pending[asked] or 0) + 1
                decision.ping = "request"
            end
        end
    elseif proof_kind(buffer, length) then
        decision.kind = proof_kind(buffer, length)[2]
    elseif length == kClientFrameLength or length == kTaggedClientFrameLength then
        decision.kind, decision.decided_by = decide_64(buffer, from, to, length)
    elseif length >= kServerFrameMinimum and length <= kPayloadSize then
        decision.kind = KIND_SERVER_FRAME
    else
        decision.kind = KIND_OTHER
    end
    return decision
end

local function show_control(buffer, tree, decision)
    tree:add(fields.type, buffer(0, 1))
    local byte1 = buffer(1, 1):uint()
    local item = tree:add(fields.byte1, buffer(1, 1))
    if decision.kind == KIND_SEARCH_REPLY then
        item:append_text(" (the search's byte 1, echoed)")
        return string.format("Search reply, byte 1 0x%02x echoed", byte1)
    elseif decision.kind == KIND_PING then
        tree:add(fields.ping, decision.ping):set_generated()
        return "Ping " .. decision.ping
    elseif decision.kind == KIND_SEARCH then
        return "Search"
    end
    if byte1 == kJoinAwaitsProof then
        item:append_text(" (a proof follows: a server that asks for one takes no entry for it)")
        return "Connect, a proof follows"
    end
    return "Connect"
end

local function show_client_frame(buffer, tree, length)
    local byte0 = buffer(0, 1):uint()
    local slot = buffer(kClientFrameSlotOffset, 2):le_uint()
    local byte0_item = tree:add(fields.frame_byte0, buffer(0, 1))
    if byte0 == 0 then byte0_item:add_proto_expert_info(experts.silent) end
    local slot_item = tree:add_le(fields.slot, buffer(kClientFrameSlotOffset, 2))
    local slot_text = tostring(slot)
    if slot == kSlotAlias then
        slot_text = string.format("%d (alias of slot %d)", slot, LAST_SLOT)
        slot_item:append_text(string.format(" (the last slot's alias: slot %d)", LAST_SLOT))
        tree:add(fields.table_slot, LAST_SLOT):set_generated()
    elseif slot <= LAST_SLOT then
        tree:add(fields.table_slot, slot):set_generated()
    else
        slot_text = slot_text .. " (no such slot)"
        slot_item:add_proto_expert_info(experts.no_slot)
    end
    local tagged = length == kTaggedClientFrameLength and ", tagged" or ""
    return string.format("Client frame%s, slot %s, byte 0 0x%02x", tagged, slot_text, byte0)
end

local function show_server_frame(buffer, tree, length)
    local word = buffer(0, LENGTH_WORD_SIZE):le_uint()
    local matches = word == length
    local item = tree:add_le(fields.length_word, buffer(0, LENGTH_WORD_SIZE))
    tree:add(fields.length_matches, matches):set_generated()
    if matches then
        return string.format("Server frame, length word %d (matches)", word)
    end
    item:add_proto_expert_info(experts.mismatch)
    return string.format("Server frame, length word %d (the datagram has %d bytes)", word, length)
end

function quelm.dissector(buffer, pinfo, tree)
    local length = buffer:reported_length_remaining()
    local decision = decided[pinfo.number]
    if not pinfo.visited or decision == nil then
        decision = decide(buffer, pinfo, length)
        decided[pinfo.number] = decision
    end
    pinfo.cols.protocol = "QUELM"
    local subtree = tree:add(quelm, buffer(), "QUELM bridge datagram: " .. decision.kind)
    subtree:add(fields.kind, decision.kind):set_generated()
    subtree:add(fields.length, length):set_generated()
    if decision.decided_by then
        subtree:add(fields.decided_by, decision.decided_by):set_generated()
    end
    local info
    if decision.kind == KIND_OTHER then
        info = string.format("Not a bridge datagram, %d bytes", length)
        subtree:add_proto_expert_info(experts.other)
    elseif decision.kind == KIND_CLIENT_FRAME then
        info = show_client_frame(buffer, subtree, length)
    elseif decision.kind == KIND_SERVER_FRAME then
        info = show_server_frame(buffer, subtree, length)
    elseif proof_kind(buffer, length) and decision.kind == proof_kind(buffer, length)[2] then
        info = proof_kind(buffer, length)[3]
    else
        info = show_control(buffer, subtree, decision)
    end
    pinfo.cols.info = info
    return length
end

DissectorTable.get("udp.port"):add(GAME_PORT, quelm)
