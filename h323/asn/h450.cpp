/*
 * Builds and reads H.450 ROS components. Each constructor fills one X880::ROS choice with an
 * invoke id and a local operation or error code; Apdu bundles components into an H.450.1
 * SupplementaryService, and EncodeApdu encodes that. For H.450.2 call transfer, the variant-based
 * Invoke encodes whichever argument alternative is held. The two decoders map a local operation
 * code to the schema type of its argument or result, and decode the open-type bytes into the
 * matching variant alternative.
 */
#include "h323/asn/h450.h"

namespace h450 {

using H4502::CallTransferOperation;

X880::Code LocalCode(int64_t value) {
  X880::Code c;
  c.set_local(value);
  return c;
}

std::optional<int64_t> LocalValue(const X880::Code& code) {
  if (!code.is_local()) return std::nullopt;
  return code.local();
}

// The invoke carries no argument; the template overload in the header adds one by encoding it into
// this component's open type.
X880::ROS Invoke(int64_t invoke_id, int64_t opcode) {
  X880::ROS ros;
  X880::Invoke& inv = ros.set_invoke();
  inv.invokeId = invoke_id;
  inv.opcode = LocalCode(opcode);
  return ros;
}

X880::ROS ReturnResult(int64_t invoke_id) {
  X880::ROS ros;
  ros.set_returnResult().invokeId = invoke_id;
  return ros;
}

X880::ROS ReturnError(int64_t invoke_id, int64_t error_code) {
  X880::ROS ros;
  X880::ReturnError& err = ros.set_returnError();
  err.invokeId = invoke_id;
  err.errorCode = LocalCode(error_code);
  return ros;
}

X880::ROS RejectInvoke(int64_t invoke_id, int64_t invoke_problem) {
  X880::ROS ros;
  X880::Reject& rej = ros.set_reject();
  rej.invokeId = invoke_id;
  // The problem goes into the invoke-problem alternative of the reject's problem choice.
  rej.problem.set_invoke(invoke_problem);
  return ros;
}

H4501::SupplementaryService Apdu(std::vector<X880::ROS> components) {
  H4501::SupplementaryService apdu;
  apdu.serviceApdu.set_rosApdus(std::move(components));
  return apdu;
}

asn::Bytes EncodeApdu(std::vector<X880::ROS> components) { return asn::Encode(Apdu(std::move(components))); }

X880::ROS Invoke(int64_t invoke_id, CallTransferOperation op, const CallTransferArgument& argument) {
  // The visitor passes the held alternative to the template Invoke, so it is encoded as its own
  // type with op's integer as opcode; op and the alternative are taken as given.
  return std::visit([&](const auto& arg) { return Invoke(invoke_id, int64_t(op), arg); }, argument);
}

namespace {

// True only for the eight listed codes and only when v also fits in 32 bits; in the latter failure
// op has already been written before false is returned.
bool KnownOperation(int64_t v, CallTransferOperation& op) {
  switch (CallTransferOperation(v)) {
    case CallTransferOperation::callTransferIdentify:
    case CallTransferOperation::callTransferAbandon:
    case CallTransferOperation::callTransferInitiate:
    case CallTransferOperation::callTransferSetup:
    case CallTransferOperation::callTransferUpdate:
    case CallTransferOperation::subaddressTransfer:
    case CallTransferOperation::callTransferComplete:
    case CallTransferOperation::callTransferActive:
      op = CallTransferOperation(v);
      return v == int64_t(int32_t(v));
  }
  return false;
}

template <class T, class Variant>
asn::Result DecodeAs(const asn::Bytes& bytes, Variant& out) {
  T value;
  asn::Result r = asn::Decode(bytes, value);
  if (r) out = std::move(value);
  return r;
}

}  // namespace

asn::Result DecodeCallTransferArgument(const X880::Invoke& invoke, CallTransferOperation& op,
                                       CallTransferArgument& argument) {
  std::optional<int64_t> code = LocalValue(invoke.opcode);
  if (!code || !KnownOperation(*code, op)) return asn::Result{false, "not a call transfer operation"};
  // Only identify and abandon may omit the argument: for them an absent argument yields a default
  // DummyArg, while the other six operations fail here.
  if (!invoke.argument) {
    if (op == CallTransferOperation::callTransferIdentify || op == CallTransferOperation::callTransferAbandon) {
      argument = H4502::DummyArg{};
      return asn::Result{};
    }
    return asn::Result{false, "call transfer invoke without its argument"};
  }
  const asn::Bytes& b = *invoke.argument;
  switch (op) {
    case CallTransferOperation::callTransferIdentify:
    case CallTransferOperation::callTransferAbandon: return DecodeAs<H4502::DummyArg>(b, argument);
    case CallTransferOperation::callTransferInitiate: return DecodeAs<H4502::CTInitiateArg>(b, argument);
    case CallTransferOperation::callTransferSetup: return DecodeAs<H4502::CTSetupArg>(b, argument);
    case CallTransferOperation::callTransferUpdate: return DecodeAs<H4502::CTUpdateArg>(b, argument);
    case CallTransferOperation::subaddressTransfer: return DecodeAs<H4502::SubaddressTransferArg>(b, argument);
    case CallTransferOperation::callTransferComplete: return DecodeAs<H4502::CTCompleteArg>(b, argument);
    case CallTransferOperation::callTransferActive: return DecodeAs<H4502::CTActiveArg>(b, argument);
  }
  // Reached only for an op outside the listed cases, which KnownOperation's success rules out.
  return asn::Result{false, "not a call transfer operation"};
}

asn::Result DecodeCallTransferResult(const X880::ReturnResult& rr, CallTransferOperation& op,
                                     CallTransferResult& result) {
  if (!rr.result) return asn::Result{false, "return result carries no result"};
  std::optional<int64_t> code = LocalValue(rr.result->opcode);
  if (!code || !KnownOperation(*code, op)) return asn::Result{false, "not a call transfer operation"};
  // The operation code comes from the result itself, not from any earlier invoke; identify maps to
  // CTIdentifyRes, initiate and setup to DummyRes.
  if (op == CallTransferOperation::callTransferIdentify) return DecodeAs<H4502::CTIdentifyRes>(rr.result->result, result);
  if (op == CallTransferOperation::callTransferInitiate || op == CallTransferOperation::callTransferSetup)
    return DecodeAs<H4502::DummyRes>(rr.result->result, result);
  // Known operations such as abandon or update are refused here, since this mapping gives them no
  // result type.
  return asn::Result{false, "this call transfer operation has no result"};
}

}  // namespace h450
