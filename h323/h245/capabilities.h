// The capability table of an endpoint (ours, or the peer's as its
// TerminalCapabilitySet told us) with its capability descriptors.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "h323/h245/capability.h"

namespace H245 {
struct TerminalCapabilitySet;
}  // namespace H245

class H323Capabilities {
 public:
  // One simultaneous set: capabilities of which one at a time is used.
  using AlternativeSet = std::vector<H323Capability*>;
  // A capability descriptor: sets that may all be used at once.
  struct Descriptor {
    unsigned number = 0;
    std::vector<AlternativeSet> simultaneous;
  };

  H323Capabilities() = default;
  // Copies are deep: the same capabilities with the same numbers and sets.
  H323Capabilities(const H323Capabilities& other);
  H323Capabilities& operator=(const H323Capabilities& other);
  H323Capabilities(H323Capabilities&&) noexcept = default;
  H323Capabilities& operator=(H323Capabilities&&) noexcept = default;
  ~H323Capabilities();

  size_t GetSize() const { return table.size(); }
  H323Capability& operator[](size_t index) const { return *table[index]; }

  // Appends the capability to the table (which takes ownership) and to the
  // simultaneous set of the descriptor; a descriptor or set index past the
  // last one adds a new one. Capabilities are never merged: the same format
  // handed over again is a second entry. Returns the descriptor index used.
  // A null capability is ignored (returns the descriptor index as given).
  unsigned SetCapability(unsigned descriptor, unsigned simultaneous, H323Capability* capability);
  unsigned SetCapability(unsigned descriptor, unsigned simultaneous, std::unique_ptr<H323Capability> capability);
  // Every user-input form (basic, IA5 and general strings, DTMF signals,
  // hook flash, RFC 2833 telephone events) into one simultaneous set.
  void AddAllUserInputCapabilities(unsigned descriptor, unsigned simultaneous);
  void RemoveAll();

  H323Capability* FindCapability(unsigned capabilityNumber) const;
  // The first entry of the same format.
  H323Capability* FindCapability(const H323Capability& format) const;
  H323Capability* FindCapability(const std::string& formatName) const;
  H323Capability* FindCapability(H323Capability::MainTypes mainType, unsigned subType) const;

  const std::vector<Descriptor>& GetDescriptors() const { return descriptors; }
  // An entry that no descriptor names cannot be used, unless the table came
  // without any descriptor.
  bool IsUsable(const H323Capability& capability) const;

  // Fills the table and the descriptors of a TerminalCapabilitySet. An entry
  // whose form equals an earlier one's is left out and its place in the sets
  // taken by the earlier one, so handing the same capabilities over again
  // does not grow what goes on the wire.
  void BuildPDU(H245::TerminalCapabilitySet& pdu) const;
  // Our whole TerminalCapabilitySet: the sequence number, the protocol
  // identifier, the H.225.0 multiplex capability, table and descriptors.
  H245::TerminalCapabilitySet BuildTerminalCapabilitySet(unsigned sequenceNumber) const;

  // Takes over a peer's TerminalCapabilitySet: entries replace those with the
  // same number, an entry without capability removes it, descriptors likewise;
  // a set without table and descriptors empties the table (the peer receives
  // nothing for now). False with the reason when a descriptor names an entry
  // that does not exist; the table is then left as it was.
  bool MergePDU(const H245::TerminalCapabilitySet& pdu, std::string& error);

  // What to send to a peer whose table is remote: our first capability of
  // the main type, in our table's order, that the peer can receive (a usable
  // receive entry of the same format). Null when there is none; remoteEntry
  // gets the peer's entry (whose rx frames bound what we may put in a packet).
  // A capability in `exclude` (same format) is passed over.
  H323Capability* SelectTransmitCapability(const H323Capabilities& remote, H323Capability::MainTypes mainType,
                                           const H323Capability** remoteEntry = nullptr,
                                           const std::vector<const H323Capability*>& exclude = {}) const;
  // The peer's usable receive entry of the same format as ours; null when none.
  const H323Capability* FindReceiveCapability(const H323Capability& format) const;

 private:
  void CopyFrom(const H323Capabilities& other);
  void Remove(H323Capability* capability);
  // Puts a new capability in the place of an old one, in the table and the sets.
  void Replace(H323Capability* old, std::unique_ptr<H323Capability> capability);

  std::vector<std::unique_ptr<H323Capability>> table;
  std::vector<Descriptor> descriptors;
};
