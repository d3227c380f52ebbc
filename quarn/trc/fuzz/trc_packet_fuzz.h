// One fuzz case of the trace packets: a datagram as the network receiver
// takes it (peer check, byte order, packet checks), then, for a record, the
// reader's filter and every output format. What the formats produce is
// checked: it fits its area and is NUL-terminated, a text or CSV record is
// exactly one line, a raw packet has its stated length. Shared by the
// libFuzzer target and the bounded mutation test.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "quarn/trc/trc.h"
#include "quarn/trc/trc_net.h"
#include "quarn/trc/trc_out.h"
#include "quarn/trc/trc_reader.h"

namespace trc_fuzz {

// A record packet as a sender packs it (for seeds): flags, descriptor, text.
inline std::vector<std::uint8_t> MakeRecordPacket(std::uint16_t flags, std::uint32_t descriptor,
                                                  const std::string& text) {
    std::vector<std::uint8_t> buffer(TRC_HEADER_SIZE, 0);
    std::memcpy(buffer.data(), "LocalDebugTraceBuffer", 21);
    std::vector<std::uint8_t> record(TRC_REC_SIZE_EXTENDED, 0);
    std::memcpy(record.data(), "BLCK", 4);
    record[4] = 7;
    record[8] = static_cast<std::uint8_t>(flags);
    record[9] = static_cast<std::uint8_t>(flags >> 8);
    record[10] = static_cast<std::uint8_t>(text.size());
    record[11] = static_cast<std::uint8_t>(text.size() >> 8);
    for (int i = 0; i < 4; ++i) record[36 + i] = static_cast<std::uint8_t>(descriptor >> (8 * i));
    std::vector<std::uint8_t> packet(TRC_NET_PACKET_MAX, 0);
    const std::uint32_t n =
        TrcPackSlot(buffer.data(), record.data(), reinterpret_cast<const std::uint8_t*>(text.data()),
                    packet.data(), static_cast<std::uint32_t>(packet.size()), 3);
    packet.resize(n);
    // The header a sender's TrcNetSend puts in front.
    std::memcpy(packet.data(), "TRC_SLOT", 8);
    packet[8] = packet[10] = 1;
    packet[14] = TRC_NET_TYPE_RECORD;
    return packet;
}

// Byte 0 chooses the format options (columns, time forms, an open HTML
// table), the rest is the datagram.
inline TrcFormatOptions OptionsOf(std::uint8_t choice) {
    TrcFormatOptions o;
    o.dateFormat = choice & 1;
    o.timeFormat = (choice >> 1) & 0x0F;
    const std::uint8_t on = (choice & 0x20) != 0 ? 1 : 0;
    o.logNumberOutput = on;
    o.levelOutput = o.pidOutput = o.tidOutput = on;
    o.iidOutput = o.fidOutput = o.lineOutput = on;
    o.htmlTable = (choice & 0x40) != 0 ? TRC_HTML_TABLE_OPEN : TRC_HTML_NO_TABLE;
    return o;
}

inline bool TrcPacketFuzzOne(const std::uint8_t* data, std::size_t size, std::string* failure) {
    auto fail = [failure](const std::string& why) {
        if (failure != nullptr) *failure = why;
        return false;
    };
    if (size < 1) return true;
    static TrcReaderState* state = [] {
        auto* s = new TrcReaderState();  // lives for the process
        TrcReaderStateInit(s);
        return s;
    }();
    std::uint8_t packet[TRC_NET_PACKET_MAX] = {};
    const std::size_t datagram = size - 1;
    const bool cut = datagram > TRC_NET_PACKET_MAX;
    const auto length = static_cast<std::uint32_t>(cut ? TRC_NET_PACKET_MAX : datagram);
    std::memcpy(packet, data + 1, length);
    TrcPeerRecord peer;
    peer.options = OptionsOf(data[0]);
    std::uint16_t type = 0;
    const KelErr taken = TrcNetTakeDatagram(packet, length, cut, 0x7F000001, 40000, state, &type, &peer);
    if (taken != 0) return true;
    if (type != TRC_NET_TYPE_RECORD) return fail("a packet that is no record was taken as one");
    const std::uint8_t* headerCopy = packet + 32;
    const std::uint8_t* record = headerCopy + TRC_HEADER_SIZE;
    const std::uint8_t* text = record + TRC_REC_SIZE_EXTENDED;
    const std::uint32_t textLength = static_cast<std::uint32_t>(record[TRC_REC_LENGTH] | (record[TRC_REC_LENGTH + 1] << 8));
    if (TRC_NET_RECORD_FIXED + textLength != length) return fail("the text does not end where the datagram ends");
    TrcFilterCheck(record, &state->filter);

    struct Format {
        const char* name;
        TrcFormatFn fn;
        bool oneLine;
    };
    const Format formats[] = {{"text", TrcFormatText, true},
                              {"csv", TrcFormatCsv, true},
                              {"html", TrcFormatHtml, false},
                              {"binary", TrcFormatBinary, false}};
    for (const Format& f : formats) {
        char out[TRC_READER_OUT_AREA];
        std::memset(out, 0x55, sizeof out);
        TrcPeerRecord formatPeer = peer;
        const std::uint32_t n = f.fn(headerCopy, record, text, out, TRC_NET_PACKET_MAX, &formatPeer, nullptr);
        const std::string name = f.name;
        if (n >= TRC_NET_PACKET_MAX) return fail(name + ": output beyond the allowed length");
        if (f.fn == TrcFormatBinary) {
            if (n != 0 && n != TRC_NET_RECORD_FIXED + textLength) return fail("binary: wrong packet length");
            continue;
        }
        if (n > 0 && out[n] != '\0') return fail(name + ": output not NUL-terminated");
        if (f.oneLine && n > 0) {
            const std::string line(out, n);
            if (line.size() < 2 || line.compare(line.size() - 2, 2, "\r\n") != 0)
                return fail(name + ": the record does not end its line");
            if (line.find_first_of("\r\n") != line.size() - 2) return fail(name + ": the record spans lines");
        }
    }
    return true;
}

}  // namespace trc_fuzz
