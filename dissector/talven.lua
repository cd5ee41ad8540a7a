-- TALVEN controller protocol for Wireshark (4.0 and later): commands and
-- answers of both framings, over TCP and in the capture files the TALVEN
-- host runtime writes (user link type 147, picked up with no setting).
--
--   wireshark -X lua_script:dissector/talven.lua capture.pcapng
--   tshark -2 -X lua_script:dissector/talven.lua -r capture.pcapng -Y talven
--
-- A frame is recognised from its first byte, as the driver and the
-- controller do: "0" an ASCII command, "1" an ASCII answer (both end with
-- CR LF); 0x11, 0x02, 0x12 a binary command (length in bytes 2-3); a byte
-- with bit 7 set a binary answer (length in byte 3). Answers name no
-- request: one request is in flight per line, so an answer belongs to the
-- last request sent before it on the same line or connection.

local talven = Proto("talven", "TALVEN controller protocol")

local DEFAULT_TCP_PORT = 10260
local USER_LINK_ENCAP = wtap.USER0

-- The longest frames a controller takes (a bit write of 999 bits).
local MAX_ASCII_FRAME = 1024 + 2
local MAX_BINARY_LENGTH = 8 + 999

---------------------------------------------------------------- tables

local COMMANDS_ASCII = {
    BRD = { name = "bit read", read = true, bits = true },
    WRD = { name = "word read", read = true, bits = false },
    BWR = { name = "bit write", read = false, bits = true },
    WWR = { name = "word write", read = false, bits = false },
}
local COMMANDS_BINARY = {
    [0x11] = { name = "read", read = true },
    [0x02] = { name = "bit write", read = false, bits = true },
    [0x12] = { name = "word write", read = false, bits = false },
}

-- Binary device codes; E/EX and R/RX share a code and look alike there.
local AREA_OF_CODE = {
    [0x18] = "X", [0x19] = "Y", [0x09] = "I", [0x05] = "E", [0x0C] = "L", [0x0D] = "M",
    [0x14] = "TU", [0x21] = "TP", [0x25] = "TI", [0x20] = "TS", [0x03] = "CU", [0x31] = "CP",
    [0x35] = "CI", [0x30] = "CS", [0x12] = "R", [0x04] = "D", [0x02] = "B", [0x17] = "W",
    [0x1A] = "Z", [0x16] = "V",
}
local CODE_OF_AREA = { EX = 0x05, RX = 0x12 }
for code, area in pairs(AREA_OF_CODE) do CODE_OF_AREA[area] = code end

-- Areas counted in bits: their words are shown bit by bit too.
local BIT_AREAS = { X = true, Y = true, I = true, E = true, EX = true, L = true, M = true, TU = true, CU = true }

local END_CODES = {
    [0x00] = "success",
    [0x01] = "malformed frame",
    [0x02] = "first address out of range",
    [0x03] = "count out of range",
    [0x04] = "unknown area",
    [0x05] = "unknown ASCII command",
    [0x06] = "bad write data",
    [0x08] = "write refused",
    [0x51] = "frame too long",
    [0x52] = "busy",
}

---------------------------------------------------------------- fields

local F = {
    line = ProtoField.string("talven.line", "Line"),
    direction = ProtoField.uint8("talven.direction", "Direction", base.DEC,
        { [0] = "written to the line", [1] = "read from the line" }),
    transport = ProtoField.uint8("talven.transport", "Transport", base.DEC, { [0] = "TCP", [1] = "serial" }),
    framing = ProtoField.string("talven.framing", "Framing"),
    kind = ProtoField.string("talven.kind", "Kind"),
    cpu = ProtoField.uint8("talven.cpu", "CPU"),
    command = ProtoField.string("talven.command", "Command"),
    opcode = ProtoField.uint8("talven.opcode", "Command code", base.HEX),
    area = ProtoField.string("talven.area", "Area"),
    device_code = ProtoField.uint16("talven.device_code", "Device code", base.HEX),
    address = ProtoField.uint32("talven.address", "Address"),
    count = ProtoField.uint16("talven.count", "Count"),
    length = ProtoField.uint16("talven.length", "Length field"),
    data = ProtoField.bytes("talven.data", "Data"),
    word = ProtoField.uint16("talven.word", "Word", base.HEX_DEC),
    bit = ProtoField.uint8("talven.bit", "Bit"),
    bits = ProtoField.string("talven.bits", "Bits (first is bit 0)"),
    status = ProtoField.string("talven.status", "Status"),
    endcode = ProtoField.uint8("talven.endcode", "End code", base.HEX, END_CODES),
    meaning = ProtoField.string("talven.endcode.meaning", "Meaning"),
    detail = ProtoField.uint8("talven.detail", "Error detail", base.HEX),
    request_in = ProtoField.framenum("talven.request_in", "Request in", base.NONE, frametype.REQUEST),
    response_in = ProtoField.framenum("talven.response_in", "Answer in", base.NONE, frametype.RESPONSE),
    time = ProtoField.relative_time("talven.time", "Round-trip time"),
    piece = ProtoField.framenum("talven.piece", "Piece in"),
    completed_in = ProtoField.framenum("talven.completed_in", "Frame completed in"),
}
local field_list = {}
for _, field in pairs(F) do field_list[#field_list + 1] = field end
talven.fields = field_list

local E = {
    length = ProtoExpert.new("talven.length_past_data", "Length field past the data",
        expert.group.MALFORMED, expert.severity.ERROR),
    terminator = ProtoExpert.new("talven.no_terminator", "No CR LF at the end of the frame",
        expert.group.MALFORMED, expert.severity.ERROR),
    digit = ProtoExpert.new("talven.bad_digit", "Bad hex or decimal digit",
        expert.group.MALFORMED, expert.severity.ERROR),
    malformed = ProtoExpert.new("talven.malformed", "Malformed frame",
        expert.group.MALFORMED, expert.severity.ERROR),
    outside = ProtoExpert.new("talven.outside_frame", "Bytes that start no frame",
        expert.group.MALFORMED, expert.severity.WARN),
    no_request = ProtoExpert.new("talven.no_request", "Answer with no request",
        expert.group.SEQUENCE, expert.severity.WARN),
    no_answer = ProtoExpert.new("talven.no_answer", "Request with no answer",
        expert.group.SEQUENCE, expert.severity.WARN),
    wrong_cpu = ProtoExpert.new("talven.wrong_cpu", "Answer names another CPU than its request",
        expert.group.SEQUENCE, expert.severity.WARN),
    controller_error = ProtoExpert.new("talven.controller_error", "The controller answered an error",
        expert.group.RESPONSE_CODE, expert.severity.NOTE),
}
talven.experts = { E.length, E.terminator, E.digit, E.malformed, E.outside, E.no_request, E.no_answer,
    E.wrong_cpu, E.controller_error }

talven.prefs.tcp_port = Pref.uint("TCP port", DEFAULT_TCP_PORT, "TCP port of the controllers")

---------------------------------------------------------------- frame extent

local function starts_frame(byte)
    return byte == 0x30 or byte == 0x31 or COMMANDS_BINARY[byte] ~= nil or byte >= 0x80
end

-- Where the frame at `pos` (1-based) of `s` ends. Returns one of
--   "frame", length          a whole frame
--   "more", bytes            incomplete: at least that many bytes more
--   "unterminated", length   ASCII without CR LF where one must be
--   "oversized", 4           a binary length field longer than any frame
--   "outside", length        bytes that start no frame
local function frame_extent(s, pos)
    local avail = #s - pos + 1
    local first = s:byte(pos)
    if first == 0x30 or first == 0x31 then
        local cr = s:find("\r\n", pos + 1, true)
        if cr and cr - pos + 2 <= MAX_ASCII_FRAME then return "frame", cr - pos + 2 end
        if avail >= MAX_ASCII_FRAME then return "unterminated", MAX_ASCII_FRAME end
        return "more", 1
    end
    if COMMANDS_BINARY[first] or first >= 0x80 then
        if avail < 4 then return "more", 4 - avail end
        local length
        if first >= 0x80 then
            length = s:byte(pos + 3)
        else
            length = s:byte(pos + 2) * 256 + s:byte(pos + 3)
            if length > MAX_BINARY_LENGTH then return "oversized", 4 end
        end
        if avail < length + 4 then return "more", length + 4 - avail end
        return "frame", length + 4
    end
    local n = 1
    while pos + n <= #s and not starts_frame(s:byte(pos + n)) do n = n + 1 end
    return "outside", n
end

---------------------------------------------------------------- digits

local function decimal_at(tree, tvb, offset, width)
    local text = tvb:raw(offset, width)
    local value = tonumber(text, 10)
    if not value or not text:match("^%d+$") then return nil end
    return value
end

-- Upper-case hex only, as the controllers take it.
local function hex_value(text)
    if not text:match("^[0-9A-F]+$") then return nil end
    return tonumber(text, 16)
end

local function bit_string(word)
    local out = {}
    -- Arithmetic, not bit operators: Wireshark's Lua differs between releases.
    for b = 0, 15 do out[#out + 1] = math.floor(word / 2 ^ b) % 2 == 1 and "1" or "0" end
    return table.concat(out)
end

---------------------------------------------------------------- pairing

-- Per conversation (a TCP connection, or a line of a TALVEN capture): the
-- last request sent. Filled on the first pass only.
local conversations = {}
-- What the first pass learnt about each frame, by a key of its position.
local frames = {}

local function reset_state()
    conversations = {}
    frames = {}
end

local function conversation_of(key)
    local c = conversations[key]
    if not c then
        c = {}
        conversations[key] = c
    end
    return c
end

local function pair_request(conversation, request)
    local last = conversation.last
    if last and not last.answer then last.unanswered = true end
    conversation.last = request
end

local function pair_answer(conversation, answer)
    local last = conversation.last
    if last and not last.answer then
        last.answer = answer
        answer.request = last
    end
end

local function show_pairing(tree, tvb, pinfo, record)
    if record.is_answer then
        local request = record.request
        if request then
            tree:add(F.request_in, request.frame):set_generated()
            local rtt = record.time - request.time
            local seconds = math.floor(rtt)
            tree:add(F.time, NSTime.new(seconds, math.floor((rtt - seconds) * 1e9 + 0.5))):set_generated()
        else
            tree:add_proto_expert_info(E.no_request)
        end
    else
        if record.answer then
            tree:add(F.response_in, record.answer.frame):set_generated()
        elseif record.unanswered then
            tree:add_proto_expert_info(E.no_answer, "No answer before the next request")
        elseif pinfo.visited then
            -- Only a later pass knows that the capture holds no answer.
            tree:add_proto_expert_info(E.no_answer, "No answer in the capture")
        end
    end
end

---------------------------------------------------------------- frames

local function add_words_binary(tree, tvb, offset, length, area)
    for at = offset, offset + length - 2, 2 do
        local item = tree:add(F.word, tvb(at, 2))
        if BIT_AREAS[area] then item:add(F.bits, tvb(at, 2), bit_string(tvb(at, 2):uint())) end
    end
    if length % 2 == 1 then tree:add_tvb_expert_info(E.malformed, tvb(offset + length - 1, 1), "Odd byte after the words") end
end

local function add_words_ascii(tree, tvb, offset, length, area)
    local words = 0
    for at = offset, offset + length - 4, 4 do
        local value = hex_value(tvb:raw(at, 4))
        if value then
            local item = tree:add(F.word, tvb(at, 4), value)
            if BIT_AREAS[area] then item:add(F.bits, tvb(at, 4), bit_string(value)) end
        else
            tree:add_tvb_expert_info(E.digit, tvb(at, 4), "Bad hex digit in a word")
        end
        words = words + 1
    end
    if length % 4 ~= 0 then
        tree:add_tvb_expert_info(E.malformed, tvb(offset + words * 4, length % 4), "Digits that make no whole word")
    end
    return words
end

local function add_bits_ascii(tree, tvb, offset, length)
    for at = offset, offset + length - 1 do
        local c = tvb:raw(at, 1)
        if c == "0" or c == "1" then
            tree:add(F.bit, tvb(at, 1), tonumber(c))
        else
            tree:add_tvb_expert_info(E.digit, tvb(at, 1), "Bad bit: neither 0 nor 1")
        end
    end
end

local function check_terminator(tree, tvb)
    local n = tvb:len()
    if n < 2 or tvb:raw(n - 2, 2) ~= "\r\n" then
        tree:add_tvb_expert_info(E.terminator, tvb(math.max(0, n - 1), n > 0 and 1 or 0))
        return n
    end
    return n - 2
end

local function add_cpu_ascii(tree, tvb, offset, record)
    local value = decimal_at(tree, tvb, offset, 1)
    if value then
        tree:add(F.cpu, tvb(offset, 1), value)
        record.cpu = value
    else
        tree:add_tvb_expert_info(E.digit, tvb(offset, 1), "CPU is no digit")
    end
end

-- Returns a short text for the Info column.
local function dissect_ascii_command(tvb, pinfo, tree, record)
    local body = check_terminator(tree, tvb)
    tree:add(F.kind, "command"):set_generated()
    if body < 2 then
        tree:add_tvb_expert_info(E.malformed, tvb(0, body), "Too short for a command")
        return "ASCII command, malformed"
    end
    add_cpu_ascii(tree, tvb, 1, record)
    local name = body >= 5 and tvb:raw(2, 3) or ""
    local command = COMMANDS_ASCII[name]
    if not command then
        tree:add_tvb_expert_info(E.malformed, tvb(2, math.min(3, body - 2)), "Unknown command")
        return "ASCII command, unknown"
    end
    tree:add(F.command, tvb(2, 3), command.name)
    record.command = command
    local at = 5
    local area = tvb:raw(at, math.min(2, body - at)):match("^[A-Z]+") or ""
    if area == "" then
        tree:add_tvb_expert_info(E.malformed, tvb(at, 0), "No area")
        return "ASCII " .. command.name .. ", malformed"
    end
    tree:add(F.area, tvb(at, #area), area)
    if CODE_OF_AREA[area] then tree:add(F.device_code, CODE_OF_AREA[area]):set_generated() end
    record.area = area
    at = at + #area
    if body < at + 5 then
        tree:add_tvb_expert_info(E.malformed, tvb(at, body - at), "Address shorter than five digits")
        return "ASCII " .. command.name .. ", malformed"
    end
    local address = decimal_at(tree, tvb, at, 5)
    if address then tree:add(F.address, tvb(at, 5), address) else tree:add_tvb_expert_info(E.digit, tvb(at, 5), "Bad address digit") end
    at = at + 5
    local width = command.bits and 3 or 2
    if body < at + 1 + width or tvb:raw(at, 1) ~= "," then
        tree:add_tvb_expert_info(E.malformed, tvb(at, body - at), "No count")
        return "ASCII " .. command.name .. ", malformed"
    end
    local count = decimal_at(tree, tvb, at + 1, width)
    if count then tree:add(F.count, tvb(at + 1, width), count) else tree:add_tvb_expert_info(E.digit, tvb(at + 1, width), "Bad count digit") end
    record.count = count
    at = at + 1 + width
    if not command.read then
        if body < at + 1 or tvb:raw(at, 1) ~= "," then
            tree:add_tvb_expert_info(E.malformed, tvb(at, body - at), "No data separator")
        else
            at = at + 1
            local data = tree:add(F.data, tvb(at, body - at))
            if command.bits then
                add_bits_ascii(data, tvb, at, body - at)
                if count and body - at ~= count then data:add_tvb_expert_info(E.malformed, tvb(at, body - at), "Bits do not match the count") end
            else
                local words = add_words_ascii(data, tvb, at, body - at, area)
                if count and words ~= count then data:add_tvb_expert_info(E.malformed, tvb(at, body - at), "Words do not match the count") end
            end
            at = body
        end
    end
    if at < body then tree:add_tvb_expert_info(E.malformed, tvb(at, body - at), "Bytes after the command") end
    return string.format("%s %s%s count %s", command.name, area, address and string.format("%05d", address) or "?",
        count or "?")
end

local function dissect_ascii_answer(tvb, pinfo, tree, record)
    local body = check_terminator(tree, tvb)
    tree:add(F.kind, "answer"):set_generated()
    if body < 4 then
        tree:add_tvb_expert_info(E.malformed, tvb(0, body), "Too short for an answer")
        return "ASCII answer, malformed"
    end
    add_cpu_ascii(tree, tvb, 1, record)
    local request = record.request
    if request and request.cpu and record.cpu and request.cpu ~= record.cpu then
        tree:add_proto_expert_info(E.wrong_cpu)
    end
    local status = tvb:raw(2, 2)
    tree:add(F.status, tvb(2, 2), status)
    if status == "OK" then
        tree:add(F.endcode, 0):set_generated()
        tree:add(F.meaning, END_CODES[0]):set_generated()
        local length = body - 4
        if length == 0 then return "OK" end
        local data = tree:add(F.data, tvb(4, length))
        local command = request and request.command
        local area = request and request.area
        if (command and command.bits) or (not command and length % 4 ~= 0) then
            add_bits_ascii(data, tvb, 4, length)
            return string.format("OK, %d bits", length)
        end
        local words = add_words_ascii(data, tvb, 4, length, area)
        return string.format("OK, %d words", words)
    end
    if status ~= "ER" then
        tree:add_tvb_expert_info(E.malformed, tvb(2, 2), "Neither OK nor ER")
        return "answer neither OK nor ER"
    end
    if body < 8 then
        tree:add_tvb_expert_info(E.malformed, tvb(4, body - 4), "Error code and detail missing")
        return "ER, malformed"
    end
    local code = hex_value(tvb:raw(4, 2))
    local detail = hex_value(tvb:raw(6, 2))
    if code then
        tree:add(F.endcode, tvb(4, 2), code)
        tree:add(F.meaning, tvb(4, 2), END_CODES[code] or "unknown code")
    else
        tree:add_tvb_expert_info(E.digit, tvb(4, 2), "Bad error code")
    end
    if detail then tree:add(F.detail, tvb(6, 2), detail) else tree:add_tvb_expert_info(E.digit, tvb(6, 2), "Bad detail") end
    tree:add_proto_expert_info(E.controller_error)
    return string.format("ER %s (%s), detail %s", tvb:raw(4, 2), code and END_CODES[code] or "unknown code", tvb:raw(6, 2))
end

local function dissect_binary_command(tvb, pinfo, tree, record)
    tree:add(F.kind, "command"):set_generated()
    local opcode = tvb(0, 1):uint()
    local command = COMMANDS_BINARY[opcode]
    tree:add(F.opcode, tvb(0, 1))
    tree:add(F.command, tvb(0, 1), command.name)
    record.command = command
    tree:add(F.cpu, tvb(1, 1))
    record.cpu = tvb(1, 1):uint()
    local length = tvb(2, 2):uint()
    local length_item = tree:add(F.length, tvb(2, 2))
    if tvb:len() < 12 then
        length_item:add_tvb_expert_info(E.malformed, tvb(0, tvb:len()), "Shorter than the 12-byte header")
        return "binary " .. command.name .. ", malformed"
    end
    local code = tvb(4, 2):uint()
    local area = AREA_OF_CODE[code]
    tree:add(F.device_code, tvb(4, 2))
    if area then tree:add(F.area, tvb(4, 2), area) else tree:add_tvb_expert_info(E.malformed, tvb(4, 2), "Unknown device code") end
    record.area = area
    local address = tvb(6, 4):uint()
    tree:add(F.address, tvb(6, 4))
    local count = tvb(10, 2):uint()
    tree:add(F.count, tvb(10, 2))
    record.count = count
    local data_length = tvb:len() - 12
    if not command.read then
        local data = tree:add(F.data, tvb(12, data_length))
        if command.bits then
            for at = 12, tvb:len() - 1 do
                local value = tvb(at, 1):uint()
                if value <= 1 then data:add(F.bit, tvb(at, 1)) else data:add_tvb_expert_info(E.malformed, tvb(at, 1), "Bad bit: neither 0 nor 1") end
            end
            if data_length ~= count then length_item:add_tvb_expert_info(E.malformed, tvb(2, 2), "Length does not match the count") end
        else
            add_words_binary(data, tvb, 12, data_length, area)
            if data_length ~= 2 * count then length_item:add_tvb_expert_info(E.malformed, tvb(2, 2), "Length does not match the count") end
        end
    elseif data_length ~= 0 then
        length_item:add_tvb_expert_info(E.malformed, tvb(12, data_length), "A read carries no data")
    end
    return string.format("%s %s%d count %d", command.name, area or string.format("[0x%04X]", code), address, count)
end

local function dissect_binary_answer(tvb, pinfo, tree, record)
    tree:add(F.kind, "answer"):set_generated()
    tree:add(F.opcode, tvb(0, 1))
    local request = record.request
    local endcode = tvb(1, 1):uint()
    tree:add(F.endcode, tvb(1, 1))
    tree:add(F.meaning, tvb(1, 1), END_CODES[endcode] or "unknown code")
    tree:add(F.length, tvb(3, 1))
    local length = tvb:len() - 4
    if endcode ~= 0 then
        tree:add_proto_expert_info(E.controller_error)
        if length < 1 then
            tree:add_tvb_expert_info(E.malformed, tvb(3, 1), "No error detail")
            return string.format("error %02X (%s), no detail", endcode, END_CODES[endcode] or "unknown code")
        end
        tree:add(F.detail, tvb(4, 1))
        return string.format("error %02X (%s), detail %02X", endcode, END_CODES[endcode] or "unknown code", tvb(4, 1):uint())
    end
    if length == 0 then return "OK" end
    local data = tree:add(F.data, tvb(4, length))
    add_words_binary(data, tvb, 4, length, request and request.area)
    return string.format("OK, %d words", math.floor(length / 2))
end

local function framing_of(first)
    if first == 0x30 or first == 0x31 then return "ASCII" end
    return "binary"
end

-- One frame (or a run of bytes that is none) in `tvb`, which holds exactly
-- it. `record` is what the first pass keeps of it; `conversation` is nil
-- after the first pass.
local function dissect_frame(tvb, pinfo, root, status, record, conversation)
    local first = tvb(0, 1):uint()
    local tree = root:add(talven, tvb())
    if status == "outside" then
        tree:set_text("TALVEN, bytes outside a frame")
        tree:add_tvb_expert_info(E.outside, tvb())
        return "bytes outside a frame"
    end
    local is_answer = first == 0x31 or first >= 0x80
    record.is_answer = is_answer
    if conversation and is_answer and status ~= "incomplete" then pair_answer(conversation, record) end

    tree:add(F.framing, framing_of(first)):set_generated()
    local text
    if status == "oversized" then
        tree:add(F.length, tvb(2, 2))
        tree:add_tvb_expert_info(E.length, tvb(2, 2), "Length field longer than any frame")
        text = "binary command, oversized length field"
    elseif status == "incomplete" then
        if first == 0x30 or first == 0x31 then
            tree:add_tvb_expert_info(E.terminator, tvb(), "Frame ends without CR LF")
        else
            tree:add_tvb_expert_info(E.length, tvb(), "Length field past the data")
        end
        text = (is_answer and "answer" or "command") .. ", incomplete"
    elseif first == 0x30 then
        text = dissect_ascii_command(tvb, pinfo, tree, record)
    elseif first == 0x31 then
        text = dissect_ascii_answer(tvb, pinfo, tree, record)
    elseif first >= 0x80 then
        text = dissect_binary_answer(tvb, pinfo, tree, record)
    else
        text = dissect_binary_command(tvb, pinfo, tree, record)
    end

    local whole = status ~= "oversized" and status ~= "incomplete"
    if conversation and not is_answer and whole then pair_request(conversation, record) end
    if whole then show_pairing(tree, tvb, pinfo, record) end
    tree:append_text(", " .. (is_answer and "answer: " or "command: ") .. text)
    return (is_answer and "Answer " or "Command ") .. text
end

local function add_info(pinfo, text)
    pinfo.cols.protocol = "TALVEN"
    if pinfo.private.talven_info then
        pinfo.private.talven_info = pinfo.private.talven_info .. "; " .. text
    else
        pinfo.private.talven_info = text
    end
    pinfo.cols.info = pinfo.private.talven_info
end

---------------------------------------------------------------- over TCP

local function tcp_conversation_key(pinfo)
    local a = tostring(pinfo.src) .. ":" .. pinfo.src_port
    local b = tostring(pinfo.dst) .. ":" .. pinfo.dst_port
    if a > b then a, b = b, a end
    return "tcp " .. a .. " " .. b
end

local function dissect_tcp(tvb, pinfo, root)
    local s = tvb:raw()
    local pos = 1
    while pos <= #s do
        local status, n = frame_extent(s, pos)
        if status == "more" then
            pinfo.desegment_offset = pos - 1
            pinfo.desegment_len = (s:byte(pos) == 0x30 or s:byte(pos) == 0x31) and DESEGMENT_ONE_MORE_SEGMENT or n
            return #s
        end
        -- The same frame of the same packet gets the same key on every pass.
        local key = string.format("%d:%d:%d:%s", pinfo.number, tvb:len(), pos, Struct.tohex(s:sub(pos, pos + 7)))
        local record = frames[key]
        local conversation
        if not record then
            record = { frame = pinfo.number, time = pinfo.abs_ts }
            frames[key] = record
            conversation = conversation_of(tcp_conversation_key(pinfo))
        end
        add_info(pinfo, dissect_frame(tvb(pos - 1, n):tvb(), pinfo, root, status, record, conversation))
        pos = pos + n
    end
    return #s
end

function talven.dissector(tvb, pinfo, root)
    if tvb:len() == 0 then return 0 end
    return dissect_tcp(tvb, pinfo, root)
end

---------------------------------------------------------------- TALVEN captures

-- Records of a capture hold one write or one read each, so a frame may
-- come in pieces and one read may hold several frames. The first pass cuts
-- frames per line and direction and keeps, by record number, what each
-- record completes.
local capture = Proto("talven_capture", "TALVEN line capture")
local CF = {
    header_length = ProtoField.uint8("talven_capture.header_length", "Header length"),
    name_length = ProtoField.uint8("talven_capture.name_length", "Line name length"),
}
capture.fields = { CF.header_length, CF.name_length }

local lines = {}      -- "line|direction" -> { buffer, first record, pieces }
local records = {}    -- record number -> list of items

local function stream_of(line, direction)
    local key = line .. "|" .. direction
    local stream = lines[key]
    if not stream then
        stream = { buffer = "", pieces = {}, piece_items = {} }
        lines[key] = stream
    end
    return stream
end

local function items_of(number)
    local list = records[number]
    if not list then
        list = {}
        records[number] = list
    end
    return list
end

-- First pass: what `payload` (the record's data after the header) adds to
-- its line. Items: { status, bytes, offset (in this record, or nil when
-- reassembled), pieces, record }.
local function cut_record(number, time, line, direction, payload)
    local stream = stream_of(line, direction)
    local list = items_of(number)
    if direction == 0 then
        -- The driver drops unread input before it writes a frame: what is
        -- left of an answer will never be completed.
        local incoming = stream_of(line, 1)
        if #incoming.buffer > 0 then
            local first = incoming.pieces[1]
            local item = { status = "incomplete", bytes = incoming.buffer, pieces = incoming.pieces,
                record = { frame = first, time = time } }
            table.insert(items_of(first), item)
            incoming.buffer, incoming.pieces, incoming.piece_items = "", {}, {}
        end
    end
    local held = #stream.buffer
    local s = stream.buffer .. payload
    stream.pieces[#stream.pieces + 1] = number
    local pos = 1
    while pos <= #s do
        local status, n = frame_extent(s, pos)
        if status == "more" then break end
        local whole = pos > held
        list[#list + 1] = {
            status = status,
            bytes = s:sub(pos, pos + n - 1),
            offset = whole and (pos - held - 1) or nil,
            pieces = whole and { number } or stream.pieces,
            record = { frame = number, time = time },
        }
        if not whole then
            for _, piece in ipairs(stream.piece_items) do piece.completed_in = number end
            stream.piece_items = {}
        end
        pos = pos + n
    end
    stream.buffer = s:sub(pos)
    if #stream.buffer == 0 then
        stream.pieces = {}
        return
    end
    if direction == 0 then
        -- Each write is one whole frame: what is left of it is never completed.
        local whole = pos > held
        list[#list + 1] = { status = "incomplete", bytes = stream.buffer, offset = whole and (pos - held - 1) or nil,
            pieces = whole and { number } or stream.pieces, record = { frame = number, time = time } }
        for _, piece in ipairs(stream.piece_items) do piece.completed_in = number end
        stream.buffer, stream.pieces, stream.piece_items = "", {}, {}
        return
    end
    -- The rest waits for the next record of this line and direction.
    if pos > held then stream.pieces = { number } end
    local offset = math.max(0, pos - held - 1)
    local piece = { status = "piece", offset = offset, length = #payload - offset }
    stream.piece_items[#stream.piece_items + 1] = piece
    list[#list + 1] = piece
end

function capture.dissector(tvb, pinfo, root)
    local size = tvb:len()
    if size < 4 then return 0 end
    local header = tvb(0, 1):uint()
    local name_length = tvb(3, 1):uint()
    if header < 4 + name_length or header > size then return 0 end
    local line = tvb:raw(4, name_length)
    local direction = tvb(1, 1):uint()
    local tree = root:add(capture, tvb(0, header))
    tree:add(CF.header_length, tvb(0, 1))
    tree:add(F.direction, tvb(1, 1))
    tree:add(F.transport, tvb(2, 1))
    tree:add(CF.name_length, tvb(3, 1))
    tree:add(F.line, tvb(4, name_length), line)
    tree:append_text(string.format(": %s, %s", line, direction == 0 and "written" or "read"))
    pinfo.cols.protocol = "TALVEN"
    pinfo.cols.src = direction == 0 and "host" or line
    pinfo.cols.dst = direction == 0 and line or "host"
    pinfo.cols.info = ""

    if not pinfo.visited and not records[pinfo.number] and size > header then
        cut_record(pinfo.number, pinfo.abs_ts, line, direction, tvb:raw(header))
    end
    local conversation = conversation_of("line " .. line)
    local list = records[pinfo.number] or {}
    local first_pass = not pinfo.visited
    for _, item in ipairs(list) do
        if item.status == "piece" then
            local piece = root:add(talven, tvb(header + item.offset, item.length))
            piece:set_text(string.format("TALVEN, piece of a frame (%d bytes)", item.length))
            if item.completed_in then piece:add(F.completed_in, item.completed_in):set_generated() end
            add_info(pinfo, "piece of a frame")
        else
            local frame_tvb
            if item.offset then
                frame_tvb = tvb(header + item.offset, #item.bytes):tvb()
            else
                frame_tvb = ByteArray.new(item.bytes, true):tvb("Reassembled frame")
            end
            local frame_tree = root
            if #item.pieces > 1 then
                for _, n in ipairs(item.pieces) do root:add(F.piece, n):set_generated() end
            end
            -- Pairing runs once, in record order, on the first pass.
            local paired = item.record.paired
            item.record.paired = true
            add_info(pinfo, dissect_frame(frame_tvb, pinfo, frame_tree, item.status, item.record,
                (first_pass and not paired) and conversation or nil))
        end
    end
    return size
end

---------------------------------------------------------------- registration

local registered_port = nil

local function register_tcp_port()
    local ports = DissectorTable.get("tcp.port")
    if registered_port then ports:remove(registered_port, talven) end
    registered_port = talven.prefs.tcp_port
    if registered_port ~= 0 then ports:add(registered_port, talven) end
end

function talven.prefs_changed()
    register_tcp_port()
end

function talven.init()
    reset_state()
    lines = {}
    records = {}
end

register_tcp_port()
DissectorTable.get("tcp.port"):add_for_decode_as(talven)
DissectorTable.get("wtap_encap"):add(USER_LINK_ENCAP, capture)
