/*
 * Keeps a table of owned capabilities plus descriptors whose alternative sets hold plain pointers
 * into that table, so every operation that adds, removes, replaces or copies entries must keep the
 * two in step. SetCapability numbers and files our own entries. BuildPDU and
 * BuildTerminalCapabilitySet turn table and descriptors into the numbered wire form. MergePDU
 * applies a peer's set to a deep copy and commits only when every descriptor resolves.
 * SelectTransmitCapability walks our table in order and asks the peer's table, through
 * FindReceiveCapability, whether it can receive each candidate.
 */
#include "h323/h245/capabilities.h"

#include <algorithm>
#include <map>

#include "h323/asn/gen/h245.h"

namespace {

// Size limits of a TerminalCapabilitySet.
constexpr size_t kMaxTableEntries = 256;
// BuildPDU stops adding descriptors once this many have been emitted.
constexpr size_t kMaxDescriptors = 256;
// Caps both the alternatives in one set and the sets in one descriptor.
constexpr size_t kMaxSetSize = 256;
// Wire entry numbers run from 1 to this value; BuildPDU leaves out entries numbered outside that
// range.
constexpr unsigned kMaxEntryNumber = 65535;

// The version of the control protocol we announce.
const asn::ObjectId kProtocolIdentifier{0, 0, 8, 245, 0, 13};

// Receive jitter our media layer absorbs, in milliseconds.
constexpr int64_t kMaximumAudioDelayJitter = 250;

// The same value fills all three multipoint fields of the H.225.0 capability.
H245::MultipointCapability NoMultipoint() {
  H245::MultipointCapability m;
  m.mediaDistributionCapability.emplace_back();  // one entry, nothing distributed
  return m;
}

}  // namespace

// The table starts empty, so CopyFrom can simply append the clones.
H323Capabilities::H323Capabilities(const H323Capabilities& other) { CopyFrom(other); }

// The self check matters because RemoveAll would otherwise empty the source before it is copied;
// RemoveAll is needed because CopyFrom appends rather than overwrites.
H323Capabilities& H323Capabilities::operator=(const H323Capabilities& other) {
  if (this != &other) {
    RemoveAll();
    CopyFrom(other);
  }
  return *this;
}

H323Capabilities::~H323Capabilities() = default;

// The descriptors are copied by value and still point into other's table, so the map from each
// source entry to its clone is used to rebind every pointer to this table.
void H323Capabilities::CopyFrom(const H323Capabilities& other) {
  std::map<const H323Capability*, H323Capability*> copies;
  table.reserve(other.table.size());
  for (const auto& c : other.table) {
    table.push_back(c->Clone());
    copies[c.get()] = table.back().get();
  }
  descriptors = other.descriptors;
  for (Descriptor& d : descriptors) {
    for (AlternativeSet& set : d.simultaneous) {
      for (H323Capability*& c : set) c = copies[c];
    }
  }
}

// Takes ownership of the raw pointer by wrapping it for the other overload.
unsigned H323Capabilities::SetCapability(unsigned descriptor, unsigned simultaneous, H323Capability* capability) {
  return SetCapability(descriptor, simultaneous, std::unique_ptr<H323Capability>(capability));
}

unsigned H323Capabilities::SetCapability(unsigned descriptor, unsigned simultaneous,
                                         std::unique_ptr<H323Capability> capability) {
  if (!capability) return descriptor;
  // Numbers follow the last entry rather than the count: with entries numbered 1, 2 and 7 the new
  // one gets 8, and an empty table starts at 1.
  unsigned number = table.empty() ? 1 : table.back()->GetCapabilityNumber() + 1;
  capability->SetCapabilityNumber(number);
  H323Capability* c = capability.get();
  table.push_back(std::move(capability));

  // An index past the end appends exactly one descriptor, whose number equals its index: with
  // three descriptors, asking for 10 creates and returns descriptor 3.
  if (descriptor >= descriptors.size()) {
    descriptor = static_cast<unsigned>(descriptors.size());
    descriptors.push_back(Descriptor{descriptor, {}});
  }
  Descriptor& d = descriptors[descriptor];
  // A set index past the end likewise appends one set and uses its index, so asking for set 5 in a
  // descriptor with two sets files the capability in set 2.
  if (simultaneous >= d.simultaneous.size()) {
    d.simultaneous.emplace_back();
    simultaneous = static_cast<unsigned>(d.simultaneous.size() - 1);
  }
  d.simultaneous[simultaneous].push_back(c);
  return descriptor;
}

void H323Capabilities::AddAllUserInputCapabilities(unsigned descriptor, unsigned simultaneous) {
  // Each subtype is filed in turn, and the returned descriptor index is carried forward so a
  // descriptor created for the first capability receives the rest.
  for (int s = 0; s < H323_UserInputCapability::NumSubTypes; ++s) {
    descriptor = SetCapability(descriptor, simultaneous,
                               std::make_unique<H323_UserInputCapability>(static_cast<H323_UserInputCapability::SubTypes>(s)));
    // A new set made for the first one takes the others too.
    simultaneous = std::min<unsigned>(simultaneous, static_cast<unsigned>(descriptors[descriptor].simultaneous.size() - 1));
  }
}

// Descriptors go first because their sets point at the table entries about to be destroyed.
void H323Capabilities::RemoveAll() {
  descriptors.clear();
  table.clear();
}

// The pointer is dropped from every set, sets left empty are removed, and only then is the owning
// entry destroyed; a descriptor that loses all its sets stays in the list.
void H323Capabilities::Remove(H323Capability* capability) {
  for (Descriptor& d : descriptors) {
    for (AlternativeSet& set : d.simultaneous) std::erase(set, capability);
    std::erase_if(d.simultaneous, [](const AlternativeSet& s) { return s.empty(); });
  }
  std::erase_if(table, [&](const auto& c) { return c.get() == capability; });
}

// The new pointer is read for the sets before the table takes ownership, because after the move
// the unique_ptr is empty.
void H323Capabilities::Replace(H323Capability* old, std::unique_ptr<H323Capability> capability) {
  for (Descriptor& d : descriptors) {
    for (AlternativeSet& set : d.simultaneous) std::replace(set.begin(), set.end(), old, capability.get());
  }
  for (auto& c : table) {
    if (c.get() == old) c = std::move(capability);
  }
}

// Linear search; with duplicate numbers the first entry wins.
H323Capability* H323Capabilities::FindCapability(unsigned capabilityNumber) const {
  for (const auto& c : table) {
    if (c->GetCapabilityNumber() == capabilityNumber) return c.get();
  }
  return nullptr;
}

H323Capability* H323Capabilities::FindCapability(const H323Capability& format) const {
  for (const auto& c : table) {
    if (c->IsSameFormat(format)) return c.get();
  }
  return nullptr;
}

H323Capability* H323Capabilities::FindCapability(const std::string& formatName) const {
  for (const auto& c : table) {
    if (c->GetFormatName() == formatName) return c.get();
  }
  return nullptr;
}

H323Capability* H323Capabilities::FindCapability(H323Capability::MainTypes mainType, unsigned subType) const {
  for (const auto& c : table) {
    if (c->GetMainType() == mainType && c->GetSubType() == subType) return c.get();
  }
  return nullptr;
}

// Membership is by address, not format, so an equal capability from another table does not count.
// A table without any descriptor treats every entry as usable.
bool H323Capabilities::IsUsable(const H323Capability& capability) const {
  if (descriptors.empty()) return true;
  for (const Descriptor& d : descriptors) {
    for (const AlternativeSet& set : d.simultaneous) {
      if (std::find(set.begin(), set.end(), &capability) != set.end()) return true;
    }
  }
  return false;
}

// A first pass assigns each capability its wire number, and a second pass writes the descriptors
// in terms of those numbers. A capability absent from numberOf, because it could not be built or
// was skipped, disappears from every set.
void H323Capabilities::BuildPDU(H245::TerminalCapabilitySet& pdu) const {
  std::vector<H245::CapabilityTableEntry> entries;
  std::map<const H323Capability*, unsigned> numberOf;  // capability -> number on the wire
  for (const auto& c : table) {
    H245::Capability form;
    if (!c->BuildCapability(form)) continue;
    // Duplicates are found by the built form: two G.711 entries numbered 1 and 4 that build the
    // same Capability put only entry 1 on the wire, and sets naming entry 4 name 1 instead.
    auto same = std::find_if(entries.begin(), entries.end(), [&](const auto& e) { return *e.capability == form; });
    if (same != entries.end()) {
      numberOf[c.get()] = static_cast<unsigned>(same->capabilityTableEntryNumber);
      continue;
    }
    // A full table, or a number outside 1 to kMaxEntryNumber, skips the entry and thereby removes
    // it from the descriptors.
    if (entries.size() == kMaxTableEntries || c->GetCapabilityNumber() == 0 ||
        c->GetCapabilityNumber() > kMaxEntryNumber) {
      continue;
    }
    H245::CapabilityTableEntry& e = entries.emplace_back();
    e.capabilityTableEntryNumber = c->GetCapabilityNumber();
    e.capability = std::move(form);
    numberOf[c.get()] = c->GetCapabilityNumber();
  }

  std::vector<H245::CapabilityDescriptor> descs;
  for (const Descriptor& d : descriptors) {
    if (descs.size() == kMaxDescriptors) break;
    std::vector<H245::AlternativeCapabilitySet> sets;
    for (const AlternativeSet& set : d.simultaneous) {
      H245::AlternativeCapabilitySet alternatives;
      for (const H323Capability* c : set) {
        auto n = numberOf.find(c);
        if (n == numberOf.end()) continue;
        // Deduplication can make one set name the same number twice; the set keeps only the first.
        if (std::find(alternatives.begin(), alternatives.end(), n->second) != alternatives.end()) continue;
        if (alternatives.size() < kMaxSetSize) alternatives.push_back(n->second);
      }
      // A set with nothing left is dropped, and a descriptor with no sets is dropped next, so
      // neither goes on the wire empty.
      if (!alternatives.empty() && sets.size() < kMaxSetSize) sets.push_back(std::move(alternatives));
    }
    if (sets.empty()) continue;
    H245::CapabilityDescriptor& out = descs.emplace_back();
    out.capabilityDescriptorNumber = d.number;
    out.simultaneousCapabilities = std::move(sets);
  }

  // Both optional fields are cleared first and set only when non-empty, so an empty table is sent
  // as absent rather than as an empty list.
  pdu.capabilityTable.reset();
  pdu.capabilityDescriptors.reset();
  if (!entries.empty()) pdu.capabilityTable = std::move(entries);
  if (!descs.empty()) pdu.capabilityDescriptors = std::move(descs);
}

H245::TerminalCapabilitySet H323Capabilities::BuildTerminalCapabilitySet(unsigned sequenceNumber) const {
  H245::TerminalCapabilitySet pdu;
  // The wire field holds 0 to 255, so a running counter wraps: 257 is sent as 1.
  pdu.sequenceNumber = sequenceNumber % 256;
  pdu.protocolIdentifier = kProtocolIdentifier;
  // The multiplex capability is created and switched to its H.225.0 choice in one step, and
  // BuildPDU then adds the table and descriptors.
  H245::H2250Capability& h2250 = pdu.multiplexCapability.emplace().set_h2250Capability();
  h2250.maximumAudioDelayJitter = kMaximumAudioDelayJitter;
  h2250.receiveMultipointCapability = NoMultipoint();
  h2250.transmitMultipointCapability = NoMultipoint();
  h2250.receiveAndTransmitMultipointCapability = NoMultipoint();
  h2250.logicalChannelSwitchingCapability = false;
  h2250.t120DynamicPortCapability = false;
  BuildPDU(pdu);
  return pdu;
}

// Called on the peer's table. Entries that are only transmit, or that have no direction, never
// match, and neither does an entry that no descriptor names.
const H323Capability* H323Capabilities::FindReceiveCapability(const H323Capability& format) const {
  for (const auto& c : table) {
    H323Capability::CapabilityDirection d = c->GetCapabilityDirection();
    if ((d == H323Capability::e_Receive || d == H323Capability::e_ReceiveAndTransmit) && c->IsSameFormat(format) &&
        IsUsable(*c)) {
      return c.get();
    }
  }
  return nullptr;
}

// Our table order is the order of preference, and the first of our entries that the peer can
// receive is returned.
H323Capability* H323Capabilities::SelectTransmitCapability(const H323Capabilities& remote,
                                                           H323Capability::MainTypes mainType,
                                                           const H323Capability** remoteEntry,
                                                           const std::vector<const H323Capability*>& exclude) const {
  for (const auto& c : table) {
    if (c->GetMainType() != mainType) continue;
    // Exclusion compares by format, not address, so it also passes over our other entries that
    // share an excluded format.
    if (std::any_of(exclude.begin(), exclude.end(), [&](const H323Capability* x) { return x->IsSameFormat(*c); })) {
      continue;
    }
    if (const H323Capability* r = remote.FindReceiveCapability(*c)) {
      if (remoteEntry) *remoteEntry = r;
      return c.get();
    }
  }
  return nullptr;
}

bool H323Capabilities::MergePDU(const H245::TerminalCapabilitySet& pdu, std::string& error) {
  // A set carrying neither a table nor descriptors clears everything, with no error.
  if (!pdu.capabilityTable && !pdu.capabilityDescriptors) {
    RemoveAll();
    return true;
  }
  // All changes go to a deep copy, so an early return leaves this object as it was.
  H323Capabilities merged(*this);
  if (pdu.capabilityTable) {
    for (const H245::CapabilityTableEntry& e : *pdu.capabilityTable) {
      unsigned number = static_cast<unsigned>(e.capabilityTableEntryNumber);
      H323Capability* old = merged.FindCapability(number);
      // An entry without a capability deletes the entry of that number, together with its place in
      // every set.
      if (!e.capability) {
        if (old) merged.Remove(old);
        continue;
      }
      // The Capability overload of Create falls back to an unknown capability rather than
      // returning null. The number is then taken from the peer.
      std::unique_ptr<H323Capability> c = H323Capability::Create(*e.capability);
      c->SetCapabilityNumber(number);
      if (old) {
        // Replacing in place keeps the existing sets pointing at the new entry.
        merged.Replace(old, std::move(c));
      } else {
        merged.table.push_back(std::move(c));
      }
    }
  }
  if (pdu.capabilityDescriptors) {
    for (const H245::CapabilityDescriptor& d : *pdu.capabilityDescriptors) {
      unsigned number = static_cast<unsigned>(d.capabilityDescriptorNumber);
      // Any descriptor with the same number is dropped first, so one without simultaneous
      // capabilities only deletes.
      std::erase_if(merged.descriptors, [&](const Descriptor& x) { return x.number == number; });
      if (!d.simultaneousCapabilities) continue;
      Descriptor out{number, {}};
      for (const H245::AlternativeCapabilitySet& set : *d.simultaneousCapabilities) {
        AlternativeSet& alternatives = out.simultaneous.emplace_back();
        for (int64_t n : set) {
          // Numbers are resolved against the merged table, so a descriptor may name entries added
          // by the same set.
          H323Capability* c = merged.FindCapability(static_cast<unsigned>(n));
          if (!c) {
            error = "descriptor " + std::to_string(number) + " names capability " + std::to_string(n) +
                    ", which the table does not hold";
            return false;
          }
          alternatives.push_back(c);
        }
      }
      merged.descriptors.push_back(std::move(out));
    }
  }
  *this = std::move(merged);
  // Reached only when every descriptor resolved, after the copy has been moved into place.
  return true;
}
