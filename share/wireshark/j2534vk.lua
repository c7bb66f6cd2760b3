-- Wireshark dissector for the j2534vk VCI: the command frames of the pass-thru library over TCP
-- port 53983 and the boot loader's packets over UDP 50002/50003 and TCP 53983.
--   tshark -X lua_script:j2534vk.lua -r session.pcap -V
-- Installed into Wireshark's plugin folder it loads by itself. Malformed frames are marked
-- with an expert item; the dissector never stops with a Lua error.
-- The CAN frames that reads, writes and periodic messages carry go to Wireshark's own CAN
-- dissector; ISO-TP on the diagnostic identifiers (7DF, 7E0-7EF, 18DAxxxx, 18DBxxxx) and
-- UDS in it are decoded by Wireshark's ISO 15765 and UDS dissectors, as are the whole
-- messages of ISO 15765 channels.

local VCI_PORT, BOOT_UDP_PORT, BOOT_CLIENT_PORT = 53983, 50002, 50003
local FRAME_HEADER, RESPONSE_MAX = 4, 6144
local BOOT_HEADER, BOOT_DATA_MAX = 18, 1024

local commands = {
    [0x41] = "Connect", [0x42] = "Disconnect", [0x43] = "Read messages", [0x44] = "Write messages",
    [0x45] = "Start periodic", [0x46] = "Stop periodic", [0x47] = "Start filter",
    [0x48] = "Stop filter", [0x49] = "Read version", [0x4A] = "Ioctl", [0x4B] = "Start boot loader",
    [0x4C] = "Status", [0x4D] = "Security access", [0x53] = "Programming voltage",
    [0x54] = "Open", [0x55] = "Close", [0x56] = "Quick connect", [0x57] = "Read marks",
    [0x5C] = "Get last error", [0x5E] = "OTA begin", [0x5F] = "OTA data", [0x60] = "OTA end",
    [0x61] = "OTA abort", [0x70] = "Config read", [0x71] = "Config write", [0x72] = "Config reset",
    [0x73] = "Reboot", [0x7E] = "Relay select",
}

local statuses = {
    [0x00] = "STATUS_NOERROR", [0x01] = "ERR_NOT_SUPPORTED", [0x02] = "ERR_INVALID_CHANNEL_ID",
    [0x03] = "ERR_PROTOCOL_ID_NOT_SUPPORTED", [0x04] = "ERR_NULL_PARAMETER",
    [0x05] = "ERR_INVALID_IOCTL_VALUE", [0x06] = "ERR_FLAG_NOT_SUPPORTED", [0x07] = "ERR_FAILED",
    [0x08] = "ERR_DEVICE_NOT_CONNECTED", [0x09] = "ERR_TIME_OUT", [0x0A] = "ERR_INVALID_MSG",
    [0x0B] = "ERR_TIME_INTERVAL_NOT_SUPPORTED", [0x0C] = "ERR_EXCEEDED_LIMIT",
    [0x0D] = "ERR_INVALID_MSG_ID", [0x0E] = "ERR_DEVICE_IN_USE", [0x0F] = "ERR_INVALID_IOCTL_ID",
    [0x10] = "ERR_BUFFER_EMPTY", [0x11] = "ERR_BUFFER_FULL", [0x13] = "ERR_PIN_NOT_SUPPORTED",
    [0x14] = "ERR_CHANNEL_IN_USE", [0x15] = "ERR_MSG_PROTOCOL_ID", [0x16] = "ERR_INVALID_FILTER_ID",
    [0x17] = "ERR_NO_FLOW_CONTROL", [0x18] = "ERR_NOT_UNIQUE", [0x19] = "ERR_BAUDRATE_NOT_SUPPORTED",
    [0x1A] = "ERR_INVALID_DEVICE_ID", [0x1B] = "ERR_DEVICE_NOT_OPEN", [0x1C] = "ERR_NULL_REQUIRED",
    [0x1D] = "ERR_FILTER_TYPE_NOT_SUPPORTED", [0x1E] = "ERR_IOCTL_PARAM_ID_NOT_SUPPORTED",
    [0x1F] = "ERR_VOLTAGE_IN_USE", [0x20] = "ERR_PIN_IN_USE", [0x21] = "ERR_INIT_FAILED",
    [0x22] = "ERR_OPEN_FAILED", [0x23] = "ERR_BUFFER_TOO_SMALL", [0x24] = "ERR_LOG_CHAN_NOT_ALLOWED",
    [0x25] = "ERR_SELECT_TYPE_NOT_SUPPORTED", [0x26] = "ERR_CONCURRENT_API_CALL",
    [0x1000] = "ERR_ADDRESS_NOT_CLAIMED", [0x1001] = "ERR_NO_CONNECTION_ESTABLISHED",
    [0x1002] = "ERR_RESOURCE_IN_USE",
}

local protocols = {
    [1] = "J1850VPW", [2] = "J1850PWM", [3] = "ISO9141", [4] = "ISO14230", [5] = "CAN",
    [6] = "ISO15765", [7] = "SCI_A_ENGINE", [8] = "SCI_A_TRANS", [9] = "SCI_B_ENGINE",
    [10] = "SCI_B_TRANS", [0x200] = "ISO15765_LOGICAL", [0x8000] = "J1850VPW_PS",
    [0x8001] = "J1850PWM_PS", [0x8002] = "ISO9141_PS", [0x8003] = "ISO14230_PS",
    [0x8004] = "CAN_PS", [0x8005] = "ISO15765_PS", [0x8006] = "J2610_PS",
    [0x8007] = "SW_ISO15765_PS", [0x8008] = "SW_CAN_PS", [0x8009] = "GM_UART_PS",
    [0x800A] = "UART_ECHO_BYTE_PS", [0x800B] = "HONDA_DIAGH_PS", [0x800C] = "J1939_PS",
    [0x800D] = "J1708_PS", [0x800E] = "TP20_PS", [0x800F] = "FT_CAN_PS",
    [0x8010] = "FT_ISO15765_PS", [0x8011] = "FD_CAN_PS", [0x8012] = "FD_ISO15765_PS",
    [0x8013] = "ETHERNET_NDIS", [0x8FFC] = "HSFZ_PS", [0x8FFD] = "ISO13400_PS",
    [0x8FFE] = "TP16_PS", [0x8FFF] = "NISSAN",
}
for n = 1, 32 do protocols[0xBFFF + n] = "ANALOG_IN_" .. n end

local ioctls = {
    [1] = "GET_CONFIG", [2] = "SET_CONFIG", [3] = "READ_VBATT", [4] = "FIVE_BAUD_INIT",
    [5] = "FAST_INIT", [7] = "CLEAR_TX_BUFFER", [8] = "CLEAR_RX_BUFFER",
    [9] = "CLEAR_PERIODIC_MSGS", [10] = "CLEAR_MSG_FILTERS", [11] = "CLEAR_FUNCT_MSG_LOOKUP_TABLE",
    [0x8000] = "SW_CAN_HS", [0x8001] = "SW_CAN_NS", [0x8002] = "SET_POLL_RESPONSE",
    [0x8003] = "BECOME_MASTER", [0x8009] = "PROTECT_J1939_ADDR", [0x800A] = "REQUEST_CONNECTION",
    [0x800B] = "TEARDOWN_CONNECTION", [0x800C] = "GET_DEVICE_INFO", [0x800D] = "GET_PROTOCOL_INFO",
    [0x800E] = "READ_J1962PIN_VOLTAGE", [0x8110] = "ISO13400_DISCOVER",
    [0x8111] = "ISO13400_GET_INFO", [0x8112] = "ISO13400_TCP", [0x8113] = "ISO13400_ROUTING",
    [0x8210] = "HSFZ_DISCOVER", [0x8211] = "HSFZ_GET_INFO", [0x8212] = "HSFZ_TCP",
}

local params = {
    [0x01] = "DATA_RATE", [0x03] = "LOOPBACK", [0x04] = "NODE_ADDRESS", [0x05] = "NETWORK_LINE",
    [0x07] = "P1_MAX", [0x0A] = "P3_MIN", [0x0C] = "P4_MIN", [0x0E] = "W1", [0x0F] = "W2",
    [0x10] = "W3", [0x11] = "W4", [0x12] = "W5", [0x13] = "TIDLE", [0x14] = "TINIL",
    [0x15] = "TWUP", [0x16] = "PARITY", [0x17] = "BIT_SAMPLE_POINT", [0x18] = "SYNC_JUMP_WIDTH",
    [0x19] = "W0", [0x1A] = "T1_MAX", [0x1B] = "T2_MAX", [0x1C] = "T4_MAX", [0x1D] = "T5_MAX",
    [0x1E] = "ISO15765_BS", [0x1F] = "ISO15765_STMIN", [0x20] = "DATA_BITS",
    [0x21] = "FIVE_BAUD_MOD", [0x22] = "BS_TX", [0x23] = "STMIN_TX", [0x24] = "T3_MAX",
    [0x25] = "ISO15765_WFT_MAX", [0x8000] = "CAN_MIXED_FORMAT", [0x8001] = "J1962_PINS",
    [0x805C] = "FD_CAN_DATA_PHASE_RATE", [0x805E] = "HS_CAN_TERMINATION",
    [0x8060] = "ISO15765_PAD_VALUE", [0x10000] = "P2_CAN", [0x10001] = "P3_CAN",
}

-- Flag bits by their standard names.
local connect_bits = {
    { 0x1, "FULL_DUPLEX" }, { 0x100, "CAN_29BIT_ID" }, { 0x200, "ISO9141_NO_CHECKSUM" },
    { 0x800, "CAN_ID_BOTH" }, { 0x1000, "ISO9141_K_LINE_ONLY" }, { 0x20000000, "SNIFF_MODE" },
}
local tx_bits = {
    { 0x40, "ISO15765_FRAME_PAD" }, { 0x80, "ISO15765_ADDR_TYPE" }, { 0x100, "CAN_29BIT_ID" },
    { 0x200, "WAIT_P3_MIN_ONLY" }, { 0x400, "SW_CAN_HV_TX" }, { 0x80000, "CAN_FD_BRS" },
    { 0x100000, "CAN_FD_FORMAT" }, { 0x400000, "SCI_MODE" }, { 0x800000, "SCI_TX_VOLTAGE" },
}
local rx_bits = {
    { 0x1, "TX_MSG_TYPE" }, { 0x2, "START_OF_MESSAGE" }, { 0x4, "RX_BREAK" },
    { 0x8, "TX_INDICATION" }, { 0x10, "ISO15765_PADDING_ERROR" }, { 0x80, "ISO15765_ADDR_TYPE" },
    { 0x100, "CAN_29BIT_ID" }, { 0x80000, "CAN_FD_BRS" }, { 0x100000, "CAN_FD_FORMAT" },
}
local CAN_29BIT_ID = 0x100
-- Protocols whose records are one CAN frame (identifier and up to 8 bytes), and those whose
-- records are one ISO 15765 message.
local can_frame_protocols = { [5] = true, [0x8004] = true, [0x8008] = true, [0x800F] = true }
local iso15765_protocols = { [6] = true, [0x8005] = true, [0x8007] = true, [0x8010] = true }

local filter_types = { [1] = "PASS", [2] = "BLOCK", [3] = "FLOW" }
local directions = { [0] = "Request", [1] = "Response" }

local boot_types = {
    [0xFF01] = "UDP family 01", [0xFF02] = "UDP family 02", [0xFF04] = "TCP family 04",
    [0xFF05] = "TCP family 05", [0xFF06] = "family 06", [0xFF0A] = "TCP family 0A",
}
local boot_commands = {
    [1] = "Start programming", [2] = "Write block", [3] = "About", [5] = "Read serial number",
    [9] = "Start application",
}

-- The frame protocol.
local vci = Proto("j2534vk", "J2534 VCI frame protocol")
local F = {
    direction = ProtoField.uint8("j2534vk.direction", "Direction", base.DEC, directions),
    cmd = ProtoField.uint8("j2534vk.cmd", "Command", base.HEX, commands),
    len = ProtoField.uint16("j2534vk.len", "Payload length", base.DEC),
    seq = ProtoField.uint8("j2534vk.seq", "Sequence", base.DEC),
    trailer = ProtoField.uint8("j2534vk.trailer", "Trailer", base.HEX),
    status = ProtoField.uint16("j2534vk.status", "Status", base.HEX, statuses),
    channel = ProtoField.uint16("j2534vk.channel", "Channel", base.DEC),
    protocol = ProtoField.uint32("j2534vk.protocol", "Protocol", base.HEX, protocols),
    flags = ProtoField.uint32("j2534vk.flags", "Connect flags", base.HEX),
    greeting = ProtoField.string("j2534vk.greeting", "Greeting"),
    baud = ProtoField.uint32("j2534vk.baud", "Baud rate", base.DEC),
    count = ProtoField.uint32("j2534vk.count", "Count", base.DEC),
    max = ProtoField.uint16("j2534vk.max", "Maximum frames", base.DEC),
    timeout = ProtoField.uint32("j2534vk.timeout", "Time-out (ms)", base.DEC),
    accepted = ProtoField.uint16("j2534vk.accepted", "Accepted", base.DEC),
    periodic = ProtoField.uint16("j2534vk.periodic_id", "Periodic message", base.DEC),
    interval = ProtoField.uint32("j2534vk.interval", "Interval (ms)", base.DEC),
    filter_type = ProtoField.uint8("j2534vk.filter.type", "Filter type", base.DEC, filter_types),
    filter_id = ProtoField.uint16("j2534vk.filter.id", "Filter", base.DEC),
    mask = ProtoField.bytes("j2534vk.filter.mask", "Mask"),
    pattern = ProtoField.bytes("j2534vk.filter.pattern", "Pattern"),
    flow = ProtoField.bytes("j2534vk.filter.flow", "Flow-control data"),
    ioctl = ProtoField.uint16("j2534vk.ioctl", "Ioctl", base.HEX, ioctls),
    param = ProtoField.uint32("j2534vk.config.param", "Parameter", base.HEX, params),
    value = ProtoField.uint32("j2534vk.config.value", "Value", base.DEC),
    vbatt = ProtoField.uint32("j2534vk.vbatt", "Voltage (mV)", base.DEC),
    hw = ProtoField.uint16("j2534vk.version.hw", "Hardware", base.HEX),
    fw = ProtoField.uint32("j2534vk.version.fw", "Firmware", base.DEC),
    sn = ProtoField.uint32("j2534vk.version.sn", "Serial number", base.DEC),
    text = ProtoField.string("j2534vk.text", "Text"),
    payload = ProtoField.bytes("j2534vk.payload", "Payload"),
    outside = ProtoField.bytes("j2534vk.outside", "Bytes outside a frame"),
    msg = ProtoField.none("j2534vk.msg", "Message"),
    msg_protocol = ProtoField.uint32("j2534vk.msg.protocol", "Protocol", base.HEX, protocols),
    msg_rx = ProtoField.uint32("j2534vk.msg.rx_status", "RxStatus", base.HEX),
    msg_tx = ProtoField.uint32("j2534vk.msg.tx_flags", "TxFlags", base.HEX),
    msg_ts = ProtoField.uint32("j2534vk.msg.timestamp", "Timestamp (us)", base.DEC),
    msg_size = ProtoField.uint16("j2534vk.msg.size", "DataSize", base.DEC),
    msg_extra = ProtoField.uint16("j2534vk.msg.extra", "ExtraDataIndex", base.DEC),
    msg_id = ProtoField.uint32("j2534vk.msg.can_id", "CAN identifier", base.HEX),
    msg_data = ProtoField.bytes("j2534vk.msg.data", "Data"),
}
local function bit_fields(prefix, bits)
    local list = {}
    for _, b in ipairs(bits) do
        local f = ProtoField.bool(prefix .. "." .. b[2]:lower(), b[2], 32, nil, b[1])
        F[prefix .. "." .. b[2]] = f
        list[#list + 1] = f
    end
    return list
end
local connect_fields = bit_fields("j2534vk.flags", connect_bits)
local tx_fields = bit_fields("j2534vk.msg.tx_flags", tx_bits)
local rx_fields = bit_fields("j2534vk.msg.rx_status", rx_bits)
vci.fields = F
local E = {
    malformed = ProtoExpert.new("j2534vk.malformed", "Malformed frame", expert.group.MALFORMED,
                                expert.severity.ERROR),
    outside = ProtoExpert.new("j2534vk.outside.expert", "Bytes outside a frame skipped",
                              expert.group.SEQUENCE, expert.severity.NOTE),
    failed = ProtoExpert.new("j2534vk.failed", "Status other than STATUS_NOERROR",
                             expert.group.RESPONSE_CODE, expert.severity.NOTE),
    fault = ProtoExpert.new("j2534vk.fault", "Dissector fault", expert.group.MALFORMED,
                            expert.severity.ERROR),
}
vci.experts = E

-- The boot-loader protocol.
local boot = Proto("j2534vkboot", "J2534 VCI boot loader")
local B = {
    type = ProtoField.uint16("j2534vkboot.type", "Boot type", base.HEX, boot_types),
    cmd = ProtoField.uint16("j2534vkboot.cmd", "Command", base.DEC, boot_commands),
    len = ProtoField.uint16("j2534vkboot.len", "Data length", base.DEC),
    address = ProtoField.uint32("j2534vkboot.address", "Address", base.HEX),
    status = ProtoField.uint32("j2534vkboot.status", "Status", base.DEC),
    crc = ProtoField.uint32("j2534vkboot.crc", "CRC-32", base.HEX),
    crc_ok = ProtoField.bool("j2534vkboot.crc_ok", "CRC correct"),
    data = ProtoField.bytes("j2534vkboot.data", "Data"),
    version = ProtoField.uint32("j2534vkboot.version", "Boot-loader version", base.HEX),
    serial = ProtoField.uint32("j2534vkboot.serial", "Serial number", base.DEC),
}
boot.fields = B
local BE = {
    malformed = ProtoExpert.new("j2534vkboot.malformed", "Malformed boot packet",
                                expert.group.MALFORMED, expert.severity.ERROR),
    crc = ProtoExpert.new("j2534vkboot.bad_crc", "CRC-32 does not match", expert.group.CHECKSUM,
                          expert.severity.WARN),
}
boot.experts = BE

local crc_table = {}
for i = 0, 255 do
    local c = i
    for _ = 1, 8 do
        if bit32.band(c, 1) ~= 0 then c = bit32.bxor(0xEDB88320, bit32.rshift(c, 1))
        else c = bit32.rshift(c, 1) end
    end
    crc_table[i] = c
end

-- The running CRC-32 over a Lua string (Tvb:raw; a ByteArray of a Tvb may be freed early).
local function crc32(bytes, crc)
    crc = crc or 0xFFFFFFFF
    for i = 1, #bytes do
        crc = bit32.bxor(crc_table[bit32.band(bit32.bxor(crc, bytes:byte(i)), 0xFF)],
                         bit32.rshift(crc, 8))
    end
    return crc
end

local function u16(tvb, at) return tvb(at, 2):le_uint() end
local function u32(tvb, at) return tvb(at, 4):le_uint() end

-- A boot packet at tvb(at); the bytes it takes.
local function dissect_boot_packet(tvb, at, pinfo, tree, to_loader)
    local avail = tvb:len() - at
    local t = tree:add(boot, tvb(at, math.min(avail, BOOT_HEADER + BOOT_DATA_MAX)))
    if avail < BOOT_HEADER then
        t:add_proto_expert_info(BE.malformed, "shorter than the 18-byte header")
        return avail
    end
    local btype, cmd, len = u16(tvb, at), u16(tvb, at + 2), u16(tvb, at + 4)
    t:add_le(B.type, tvb(at, 2))
    t:add_le(B.cmd, tvb(at + 2, 2))
    local len_item = t:add_le(B.len, tvb(at + 4, 2))
    t:add_le(B.address, tvb(at + 6, 4))
    t:add_le(B.status, tvb(at + 10, 4))
    local crc_item = t:add_le(B.crc, tvb(at + 14, 4))
    local name = boot_commands[cmd] or string.format("Command %d", cmd)
    pinfo.cols.info:append(string.format("%s%s %s", tostring(pinfo.cols.info) == "" and "" or "; ",
                                         to_loader and "Boot request" or "Boot answer", name))
    if len > BOOT_DATA_MAX or len > avail - BOOT_HEADER then
        len_item:add_proto_expert_info(BE.malformed, "data length beyond the packet")
        t:set_len(avail)
        return avail
    end
    t:set_len(BOOT_HEADER + len)
    local data = tvb(at + BOOT_HEADER, len)
    if len > 0 then t:add(B.data, data) end
    local crc = crc32(tvb:raw(at, 14))
    if len > 0 then crc = crc32(tvb:raw(at + BOOT_HEADER, len), crc) end
    crc = bit32.bnot(crc)
    local ok = crc == u32(tvb, at + 14)
    t:add(B.crc_ok, ok):set_generated()
    if not ok then crc_item:add_proto_expert_info(BE.crc, string.format("computed 0x%08X", crc)) end
    if not to_loader and len >= 4 and cmd == 3 then t:add_le(B.version, tvb(at + BOOT_HEADER, 4)) end
    if not to_loader and len >= 4 and cmd == 5 then t:add_le(B.serial, tvb(at + BOOT_HEADER, 4)) end
    return BOOT_HEADER + len
end

-- A flag word and its named bits under it.
local function add_flags(tree, field, bits, range)
    local item = tree:add_le(field, range)
    for _, f in ipairs(bits) do item:add_le(f, range) end
    return item
end

-- Wireshark's CAN dissector (the SocketCAN header in host order: little-endian on every
-- platform the project builds for), with ISO-TP on the diagnostic identifiers; a UDS message
-- that ISO-TP completes goes to Wireshark's UDS.
-- What get(name) gives, or nil where this Wireshark lacks it.
local function or_nil(get, name)
    local ok, v = pcall(get, name)
    return ok and v or nil
end
local can_dissector = or_nil(Dissector.get, "can-hostendian")
local uds_dissector = or_nil(Dissector.get, "uds")
if set_preference then
    pcall(set_preference, "iso15765.can.ids", "0x7DF,0x7E0-0x7EF")
    pcall(set_preference, "iso15765.can.extended_ids", "0x18DA0000-0x18DBFFFF")
end
local f_isotp_type = or_nil(Field.new, "iso15765.message_type")
local f_isotp_whole = or_nil(Field.new, "iso15765.reassembled.length")
local f_data = or_nil(Field.new, "data.data")
if not (f_isotp_type and f_isotp_whole and f_data) then uds_dissector = nil end
local ISOTP_SINGLE, ISOTP_CONSECUTIVE = 0, 2

local function count(field) return select("#", field()) end

-- The UDS text goes after ours in the info column; the CAN layers' texts are dropped.
local function keep_info(pinfo, fn)
    local info = tostring(pinfo.cols.info)
    local uds = fn()
    pinfo.cols.info:set(info)
    if uds then pinfo.cols.info:append(" [UDS " .. uds .. "]") end
    pinfo.cols.protocol = uds and "J2534VK/UDS" or "J2534VK"
end

local function call_uds(tvb, pinfo, tree)
    pinfo.cols.info:clear()
    uds_dissector:call(tvb, pinfo, tree)
    return tostring(pinfo.cols.info)
end

-- A CAN frame: identifier (4 bytes, most significant first) and data in rec.
local function hand_can_frame(rec, extended, pinfo, tree)
    if not can_dissector or rec:len() < 4 or rec:len() > 12 then return end
    local id = rec(0, 4):uint()
    if extended or id > 0x7FF then id = bit32.bor(bit32.band(id, 0x1FFFFFFF), 0x80000000) end
    local header = ByteArray.new()
    header:set_size(8)
    for i = 0, 3 do header:set_index(i, bit32.band(bit32.rshift(id, 8 * i), 0xFF)) end
    header:set_index(4, rec:len() - 4)
    local frame = header
    if rec:len() > 4 then frame = header .. rec(4):bytes() end
    if frame:len() < 16 then
        local pad = ByteArray.new()
        pad:set_size(16 - frame:len())
        frame = frame .. pad
    end
    keep_info(pinfo, function()
        if not uds_dissector then
            can_dissector:call(frame:tvb("CAN frame"), pinfo, tree)
            return nil
        end
        local types, wholes, datas = count(f_isotp_type), count(f_isotp_whole), count(f_data)
        can_dissector:call(frame:tvb("CAN frame"), pinfo, tree)
        local t = { f_isotp_type() }
        local d = { f_data() }
        if #t == types or #d == datas then return nil end
        local kind = t[#t].value
        if kind == ISOTP_SINGLE or (kind == ISOTP_CONSECUTIVE and count(f_isotp_whole) > wholes) then
            return call_uds(d[#d].range:tvb(), pinfo, tree)
        end
    end)
end

-- A whole ISO 15765 message (the VCI did the ISO-TP): identifier, [extended address,] UDS.
local function hand_iso15765_message(rec, ext_addr, pinfo, tree)
    local at = ext_addr and 5 or 4
    if not uds_dissector or rec:len() <= at then return end
    keep_info(pinfo, function() return call_uds(rec(at):tvb(), pinfo, tree) end)
end

-- What each stream's channels carry (protocol by channel number), learnt from connects.
local channel_protocols = {}

-- Message records: of a write (tx) or of a read answer (rx); returns where they end.
local function add_messages(tvb, at, stop, count, tree, rx, pinfo)
    local header = rx and 16 or 12
    local frames = {}
    for i = 1, count do
        if stop - at < header then
            tree:add_proto_expert_info(E.malformed, string.format("message %d: header cut off", i))
            return stop
        end
        local size = u16(tvb, at + header - 4)
        local record = header + bit32.band(size, 0xFFFC) + 4
        local t = tree:add(F.msg, tvb(at, math.min(record, stop - at)))
        local proto = u32(tvb, at)
        t:add_le(F.msg_protocol, tvb(at, 4))
        local flags = u32(tvb, at + 4)
        if rx then
            add_flags(t, F.msg_rx, rx_fields, tvb(at + 4, 4))
            t:add_le(F.msg_ts, tvb(at + 8, 4))
        else
            add_flags(t, F.msg_tx, tx_fields, tvb(at + 4, 4))
        end
        t:add_le(F.msg_size, tvb(at + header - 4, 2))
        t:add_le(F.msg_extra, tvb(at + header - 2, 2))
        if size > stop - at - header then
            t:add_proto_expert_info(E.malformed, string.format("data size %d beyond the frame", size))
            return stop
        end
        if size >= 4 then t:add(F.msg_id, tvb(at + header, 4)) end
        if size > 0 then t:add(F.msg_data, tvb(at + header, size)) end
        t:append_text(string.format(" %d: %s, %d bytes", i, protocols[proto] or "unknown", size))
        if size >= 4 then
            frames[#frames + 1] = { proto, flags, tvb(at + header, size) }
        end
        at = math.min(at + record, stop)
    end
    -- After our own tree, so the CAN layers follow the records they came from.
    for _, f in ipairs(frames) do
        if can_frame_protocols[f[1]] then
            hand_can_frame(f[3], bit32.band(f[2], CAN_29BIT_ID) ~= 0, pinfo, tree)
        elseif iso15765_protocols[f[1]] then
            hand_iso15765_message(f[3], bit32.band(f[2], 0x80) ~= 0, pinfo, tree)
        end
    end
    return at
end

-- What each stream's requests asked, so that an answer can be read (ioctl answers carry no
-- identifier): keyed by stream and sequence number.
local asked = {}
local function stream_of(key) return key:match("^(.*):") or key end

local function request_payload(cmd, p, pl, t, pinfo, key)
    if cmd == 0x41 and pl >= 12 then
        t:add_le(F.protocol, p(0, 4)); add_flags(t, F.flags, connect_fields, p(4, 4))
        t:add_le(F.baud, p(8, 4))
        asked[key] = u32(p, 0)
    elseif (cmd == 0x42 or cmd == 0x4C) and pl >= 2 then
        t:add_le(F.channel, p(0, 2))
    elseif cmd == 0x43 and pl >= 8 then
        t:add_le(F.channel, p(0, 2)); t:add_le(F.max, p(2, 2)); t:add_le(F.timeout, p(4, 4))
    elseif cmd == 0x44 and pl >= 8 then
        t:add_le(F.channel, p(0, 2)); t:add_le(F.count, p(2, 2)); t:add_le(F.timeout, p(4, 4))
        add_messages(p, 8, pl, u16(p, 2), t, false, pinfo)
    elseif cmd == 0x45 and pl >= 28 then
        t:add_le(F.channel, p(0, 2))
        local size = math.min(u16(p, 12), 12)
        local m = t:add(F.msg, p(4, 24))
        add_flags(m, F.msg_tx, tx_fields, p(4, 4)); t:add_le(F.interval, p(8, 4))
        m:add_le(F.msg_size, p(12, 2))
        if size >= 4 then m:add(F.msg_id, p(14, 4)) end
        if size > 0 then m:add(F.msg_data, p(14, size)) end
        -- The record carries no protocol: the channel's, when its connect was seen.
        local proto = channel_protocols[stream_of(key) .. ":" .. u16(p, 0)] or 5
        if size >= 4 and can_frame_protocols[proto] then
            hand_can_frame(p(14, size), bit32.band(u32(p, 4), CAN_29BIT_ID) ~= 0, pinfo, t)
        end
    elseif (cmd == 0x46 or cmd == 0x48) and pl >= 4 then
        t:add_le(F.channel, p(0, 2))
        t:add_le(cmd == 0x46 and F.periodic or F.filter_id, p(2, 2))
    elseif cmd == 0x47 and pl >= 40 then
        local ftype, size = p(4, 1):uint(), math.min(p(5, 1):uint(), 12)
        t:add_le(F.channel, p(0, 2)); t:add(F.filter_type, p(4, 1))
        if ftype == 3 then t:add(F.flow, p(6, 6)) end
        add_flags(t, F.msg_tx, tx_fields, p(12, 4))
        local shown = ftype == 3 and 12 or size
        if shown > 0 then t:add(F.mask, p(16, shown)); t:add(F.pattern, p(28, shown)) end
    elseif cmd == 0x4A and pl >= 8 then
        local id, count = u16(p, 2), u32(p, 4)
        t:add_le(F.channel, p(0, 2)); t:add_le(F.ioctl, p(2, 2)); t:add_le(F.count, p(4, 4))
        pinfo.cols.info:append(" " .. (ioctls[id] or string.format("0x%04X", id)))
        asked[key] = id
        if (id == 1 or id == 2) and count <= (pl - 8) / 8 then
            for i = 0, count - 1 do
                t:add_le(F.param, p(8 + 8 * i, 4))
                if id == 2 then t:add_le(F.value, p(12 + 8 * i, 4)) end
            end
        elseif pl > 8 then
            t:add(F.payload, p(8, pl - 8))
        end
    elseif pl > 0 then
        t:add(F.payload, p(0, pl))
    end
end

local function response_payload(cmd, p, pl, t, pinfo, key)
    if cmd >= 0x5E and pl < 2 then
        if pl > 0 then t:add(F.payload, p(0, pl)) end
        return
    end
    if pl < 2 then
        t:add_proto_expert_info(E.malformed, "response without a status word")
        return
    end
    local status = u16(p, 0)
    local item = t:add_le(F.status, p(0, 2))
    pinfo.cols.info:append(" " .. (statuses[status] or string.format("status 0x%04X", status)))
    -- A read that found nothing in its time answers ERR_TIME_OUT (or ERR_BUFFER_EMPTY):
    -- the normal answer, not a failure.
    local empty_read = cmd == 0x43 and (status == 0x09 or status == 0x10)
    if status ~= 0 and cmd ~= 0x5C and not empty_read then item:add_proto_expert_info(E.failed) end
    if (cmd == 0x41 or cmd == 0x56) and pl >= 4 then
        t:add_le(F.channel, p(2, 2))
        if status == 0 then
            channel_protocols[stream_of(key) .. ":" .. u16(p, 2)] = cmd == 0x56 and 6 or asked[key]
        end
    elseif cmd == 0x43 and pl >= 4 then
        t:add_le(F.count, p(2, 2))
        add_messages(p, 4, pl, u16(p, 2), t, true, pinfo)
    elseif cmd == 0x44 and pl >= 4 then
        t:add_le(F.accepted, p(2, 2))
    elseif (cmd == 0x45 or cmd == 0x47) and pl >= 4 then
        t:add_le(cmd == 0x45 and F.periodic or F.filter_id, p(2, 2))
    elseif cmd == 0x49 and pl >= 12 then
        t:add_le(F.hw, p(2, 2)); t:add_le(F.fw, p(4, 4)); t:add_le(F.sn, p(8, 4))
    elseif cmd == 0x4A and pl >= 8 then
        local id, count = asked[key], u32(p, 4)
        t:add_le(F.count, p(4, 4))
        if id then
            t:add(F.ioctl, id):set_generated()
            pinfo.cols.info:append(" " .. (ioctls[id] or string.format("0x%04X", id)))
        end
        if id == 1 and count <= (pl - 8) / 8 then
            for i = 0, count - 1 do
                t:add_le(F.param, p(8 + 8 * i, 4)); t:add_le(F.value, p(12 + 8 * i, 4))
            end
        elseif (id == 3 or id == 0x800E) and pl >= 12 then
            t:add_le(F.vbatt, p(8, 4))
        elseif pl > 8 then
            t:add(F.payload, p(8, pl - 8))
        end
    elseif cmd == 0x5C and pl >= 4 then
        local len = math.min(u16(p, 2), pl - 4)
        if len > 0 then t:add(F.text, p(4, len)) end
    elseif pl > 2 then
        t:add(F.payload, p(2, pl - 2))
    end
end

-- One frame at tvb(at); the bytes it takes, or the negative count still missing.
local function dissect_frame(tvb, at, pinfo, tree, to_vci)
    local avail = tvb:len() - at
    if avail < FRAME_HEADER then return avail - FRAME_HEADER - 1 end
    local cmd, b3 = tvb(at + 1, 1):uint(), tvb(at + 3, 1):uint()
    local len = tvb(at + 2, 1):uint() + 256 * bit32.band(b3, 0x1F)
    local seq = bit32.rshift(b3, 5)
    local t = tree:add(vci, tvb(at, math.min(avail, FRAME_HEADER + len + 1)))
    if not to_vci and len > RESPONSE_MAX then
        t:add(F.direction, 1):set_generated()
        t:add(F.cmd, tvb(at + 1, 1))
        t:add_proto_expert_info(E.malformed, string.format("length %d above %d", len, RESPONSE_MAX))
        return FRAME_HEADER
    end
    if avail < FRAME_HEADER + len + 1 then return avail - (FRAME_HEADER + len + 1) end
    t:add(F.direction, to_vci and 0 or 1):set_generated()
    t:add(F.cmd, tvb(at + 1, 1))
    t:add(F.len, tvb(at + 2, 2), len)
    t:add(F.seq, tvb(at + 3, 1), seq)
    t:add(F.trailer, tvb(at + FRAME_HEADER + len, 1))
    local name = commands[cmd] or string.format("Command 0x%02X", cmd)
    t:append_text(string.format(", %s %s, seq %d", to_vci and "Request" or "Response", name, seq))
    local info = tostring(pinfo.cols.info)
    pinfo.cols.info:append(string.format("%s%s %s seq=%d", info == "" and "" or "; ",
                                         to_vci and "Request" or "Response", name, seq))
    local key = tostring(pinfo.src) .. tostring(pinfo.src_port) .. tostring(pinfo.dst) ..
                tostring(pinfo.dst_port)
    if not to_vci then
        key = tostring(pinfo.dst) .. tostring(pinfo.dst_port) .. tostring(pinfo.src) ..
              tostring(pinfo.src_port)
    end
    key = key .. ":" .. (to_vci and seq or (seq + 7) % 8)
    local p = len > 0 and tvb(at + FRAME_HEADER, len):tvb() or ByteArray.new(""):tvb("empty")
    if to_vci then request_payload(cmd, p, len, t, pinfo, key)
    else response_payload(cmd, p, len, t, pinfo, key) end
    return FRAME_HEADER + len + 1
end

local function looks_like_boot(tvb, at)
    return tvb:len() - at >= 2 and boot_types[u16(tvb, at)] ~= nil
end

-- The first data byte of its direction of the connection (TCP's relative sequence number).
local f_tcp_seq = Field.new("tcp.seq")
local function stream_start()
    local seq = f_tcp_seq()
    return seq ~= nil and seq.value == 1
end

local function dissect_tcp(tvb, pinfo, tree)
    pinfo.cols.protocol = "J2534VK"
    pinfo.cols.info:clear()
    local to_vci = pinfo.dst_port == VCI_PORT
    local at, total = 0, tvb:len()
    while at < total do
        if looks_like_boot(tvb, at) then
            pinfo.cols.protocol = "J2534VK boot"
            if total - at < BOOT_HEADER then
                pinfo.desegment_offset, pinfo.desegment_len = at, BOOT_HEADER - (total - at)
                return total
            end
            local need = BOOT_HEADER + u16(tvb, at + 4)
            if u16(tvb, at + 4) <= BOOT_DATA_MAX and total - at < need then
                pinfo.desegment_offset, pinfo.desegment_len = at, need - (total - at)
                return total
            end
            at = at + dissect_boot_packet(tvb, at, pinfo, tree, to_vci)
        elseif tvb(at, 1):uint() == 0x55 and (total - at < 2 or to_vci or
               (tvb(at + 1, 1):uint() >= 0x41 and tvb(at + 1, 1):uint() <= 0x7E)) then
            local used = dissect_frame(tvb, at, pinfo, tree, to_vci)
            if used < 0 then
                pinfo.desegment_offset, pinfo.desegment_len = at, -used
                return total
            end
            at = at + used
        else
            local from = at
            at = at + 1
            while at < total and tvb(at, 1):uint() ~= 0x55 and not looks_like_boot(tvb, at) do
                at = at + 1
            end
            local sep = tostring(pinfo.cols.info) == "" and "" or "; "
            if from == 0 and not to_vci and stream_start() then
                -- What the VCI says first on a connection, before any frame.
                local t = tree:add(vci, tvb(from, at - from))
                t:add(F.greeting, tvb(from, at - from))
                t:append_text(", Greeting")
                pinfo.cols.info:append(sep .. "Greeting " ..
                                       tvb(from, at - from):string():gsub("[%c]", ""))
            else
                local item = tree:add(vci, tvb(from, at - from)):add(F.outside, tvb(from, at - from))
                item:add_proto_expert_info(E.outside)
                pinfo.cols.info:append(string.format("%s%d bytes outside a frame", sep, at - from))
            end
        end
    end
    return total
end

-- A Lua error would stop Wireshark's dissection of the packet with a message; report it as a
-- malformed item of ours instead, so a fault shows where it happened.
local function guarded(fn, proto, expert_item)
    return function(tvb, pinfo, tree)
        local ok, result = pcall(fn, tvb, pinfo, tree)
        if ok then return result end
        tree:add(proto, tvb()):add_proto_expert_info(expert_item, "dissector fault: " .. tostring(result))
        return tvb:len()
    end
end

vci.dissector = guarded(dissect_tcp, vci, E.fault)

boot.dissector = guarded(function(tvb, pinfo, tree)
    pinfo.cols.protocol = "J2534VK boot"
    pinfo.cols.info:clear()
    local used = dissect_boot_packet(tvb, 0, pinfo, tree, pinfo.dst_port == BOOT_UDP_PORT)
    if used < tvb:len() then
        tree:add(boot, tvb(used)):add_proto_expert_info(BE.malformed, "bytes after the packet")
    end
    return tvb:len()
end, boot, BE.malformed)

DissectorTable.get("tcp.port"):add(VCI_PORT, vci)
DissectorTable.get("udp.port"):add(BOOT_UDP_PORT, boot)
DissectorTable.get("udp.port"):add(BOOT_CLIENT_PORT, boot)
