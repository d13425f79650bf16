/*
 * Turns a packet capture into a flat list of PER-encoded messages, each tagged with its kind and a
 * location string for test failure messages. ExtractMessages reassembles the TCP streams and
 * splits each into TPKT units. It treats a whole stream as Q.931 call signalling or as separate
 * H.245, judged by its first unit. From each Q.931 message it takes the user-user element and
 * passes it to AddNested, which decodes it and lists the messages nested inside. UDP datagrams on
 * the RAS ports are appended after all TCP messages.
 */
#include "tests/asn/capture_messages.h"

#include <filesystem>

#include "h323/asn/gen/h225.h"

namespace kelto::test {

const char* KindName(PerMessage::Kind k) {
  switch (k) {
    case PerMessage::kH225: return "H.225.0";
    case PerMessage::kH245: return "H.245";
    case PerMessage::kFastStart: return "fast-start OLC";
    case PerMessage::kH450: return "H.450 APDU";
    case PerMessage::kRas: return "RAS";
  }
  // Reached only for a value outside the enum.
  return "?";
}

namespace {

void AddNested(const Bytes& uuie, const std::string& where, std::vector<PerMessage>& out) {
  H225::H323_UserInformation ui;
  if (!asn::Decode(uuie, ui)) return;  // the caller's test reports the failure
  const H225::H323_UU_PDU& pdu = ui.h323_uu_pdu;
  auto add = [&](PerMessage::Kind k, const std::vector<asn::Bytes>& list, const char* what) {
    for (size_t i = 0; i < list.size(); ++i) {
      out.push_back({k, where + " " + what + "[" + std::to_string(i) + "]", list[i]});
    }
  };
  if (pdu.h245Control) add(PerMessage::kH245, *pdu.h245Control, "h245Control");
  if (pdu.h4501SupplementaryService) add(PerMessage::kH450, *pdu.h4501SupplementaryService, "h4501");
  const auto& body = pdu.h323_message_body;
  // Only the fast-start list of the body kind that is present is taken; body kinds without one add
  // nothing.
  const std::optional<std::vector<asn::Bytes>>* fs = nullptr;
  if (body.is_setup()) fs = &body.setup().fastStart;
  if (body.is_callProceeding()) fs = &body.callProceeding().fastStart;
  if (body.is_alerting()) fs = &body.alerting().fastStart;
  if (body.is_connect()) fs = &body.connect().fastStart;
  if (body.is_facility()) fs = &body.facility().fastStart;
  if (body.is_progress()) fs = &body.progress().fastStart;
  if (body.is_information()) fs = &body.information().fastStart;
  if (fs && *fs) add(PerMessage::kFastStart, **fs, "fastStart");
}

}  // namespace

std::vector<PerMessage> ExtractMessages(const std::string& path) {
  std::vector<PerMessage> out;
  std::string name = std::filesystem::path(path).filename().string();
  Capture cap = ReadCapture(path);
  for (const TcpStream& s : ReassembleTcp(cap)) {
    std::vector<Bytes> pdus;
    if (!SplitTpkt(s.data, pdus) || pdus.empty()) continue;
    // The first unit decides for the whole stream: if it is not a parsable Q.931 message, every
    // unit of the stream is taken as H.245.
    bool q931 = IsQ931(pdus.front()) && ParseQ931(pdus.front()).has_value();
    for (size_t i = 0; i < pdus.size(); ++i) {
      std::string where = name + " tcp " + s.src.ip + ":" + std::to_string(s.src.port) + "->" +
                          std::to_string(s.dst.port) + " pdu " + std::to_string(i);
      if (!q931) {
        out.push_back({PerMessage::kH245, where, pdus[i]});
        continue;
      }
      auto m = ParseQ931(pdus[i]);
      // Units that fail to parse or lack a user-user element are skipped without a report.
      if (!m || !m->user_user) continue;
      out.push_back({PerMessage::kH225, where, *m->user_user});
      AddNested(*m->user_user, where, out);
    }
  }
  for (const UdpDatagram& d : cap.udp) {
    bool ras = d.src.port == 1718 || d.src.port == 1719 || d.dst.port == 1718 || d.dst.port == 1719;
    if (ras) out.push_back({PerMessage::kRas, name + " frame " + std::to_string(d.frame), d.payload});
  }
  return out;
}

}  // namespace kelto::test
