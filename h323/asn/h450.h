// H.450 supplementary services on top of the generated schemas: building and
// reading X.880 ROS components (invoke, return result, return error, reject)
// whose arguments and results are open types, typed by operation code, and the
// H.450.1 APDU that carries them in H323-UU-PDU.h4501SupplementaryService.
#pragma once

#include <optional>
#include <variant>

#include "h323/asn/gen/h4501.h"
#include "h323/asn/gen/h4502.h"
#include "h323/asn/gen/x880.h"

namespace h450 {

// Operation and error codes are local integers in H.450.
X880::Code LocalCode(int64_t value);
// The value of a local code; nullopt for a global (object identifier) code.
std::optional<int64_t> LocalValue(const X880::Code& code);

// ROS components. Arguments and results are encoded into the open type here.
X880::ROS Invoke(int64_t invoke_id, int64_t opcode);
template <class Arg>
X880::ROS Invoke(int64_t invoke_id, int64_t opcode, const Arg& argument) {
  X880::ROS ros = Invoke(invoke_id, opcode);
  ros.invoke().argument = asn::Encode(argument);
  return ros;
}
X880::ROS ReturnResult(int64_t invoke_id);  // no result value
template <class Res>
X880::ROS ReturnResult(int64_t invoke_id, int64_t opcode, const Res& result) {
  X880::ROS ros = ReturnResult(invoke_id);
  X880::ReturnResult_result& r = ros.returnResult().result.emplace();
  r.opcode = LocalCode(opcode);
  r.result = asn::Encode(result);
  return ros;
}
X880::ROS ReturnError(int64_t invoke_id, int64_t error_code);
X880::ROS RejectInvoke(int64_t invoke_id, int64_t invoke_problem);

// Decodes an invoke's argument or a return result's value as the given type.
// Fails when the component carries none.
template <class Arg>
asn::Result DecodeArgument(const X880::Invoke& invoke, Arg& out) {
  if (!invoke.argument) return asn::Result{false, "invoke carries no argument"};
  return asn::Decode(*invoke.argument, out);
}
template <class Res>
asn::Result DecodeResult(const X880::ReturnResult& rr, Res& out) {
  if (!rr.result) return asn::Result{false, "return result carries no result"};
  return asn::Decode(rr.result->result, out);
}

// An H.450.1 APDU holding the given ROS components, and its encoding for
// h4501SupplementaryService.
H4501::SupplementaryService Apdu(std::vector<X880::ROS> components);
asn::Bytes EncodeApdu(std::vector<X880::ROS> components);

// --- H.450.2 call transfer

using CallTransferArgument =
    std::variant<H4502::DummyArg, H4502::CTInitiateArg, H4502::CTSetupArg, H4502::CTUpdateArg,
                 H4502::SubaddressTransferArg, H4502::CTCompleteArg, H4502::CTActiveArg>;
using CallTransferResult = std::variant<H4502::DummyRes, H4502::CTIdentifyRes>;

X880::ROS Invoke(int64_t invoke_id, H4502::CallTransferOperation op, const CallTransferArgument& argument);
// Decodes the argument of a call transfer invoke by its operation code. An
// identify or abandon invoke without argument gives an empty DummyArg choice.
asn::Result DecodeCallTransferArgument(const X880::Invoke& invoke, H4502::CallTransferOperation& op,
                                       CallTransferArgument& argument);
// Decodes the result of a call transfer operation: CTIdentifyRes for identify,
// DummyRes for initiate and setup.
asn::Result DecodeCallTransferResult(const X880::ReturnResult& rr, H4502::CallTransferOperation& op,
                                     CallTransferResult& result);

}  // namespace h450
