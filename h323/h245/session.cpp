/*
 * Wraps each request, response, command or indication in a MultimediaSystemControlMessage. It then
 * encodes the message and hands the bytes to the owner's WriteH245Pdu; a message that fails to
 * encode is dropped without any report.
 */
#include "h323/h245/session.h"

#include "h323/asn/gen/h245.h"

namespace h323 {

void H245Session::Send(const H245::MultimediaSystemControlMessage& message) {
  asn::Bytes pdu;
  try {
    pdu = asn::Encode(message);
  } catch (const asn::EncodeError&) {
    return;  // a value we built outside its constraints: nothing sensible to send
  }
  // Send returns nothing, so the result of the write never reaches the callers of the Send*
  // methods.
  owner.WriteH245Pdu(pdu);
}

void H245Session::SendRequest(H245::RequestMessage request) {
  H245::MultimediaSystemControlMessage m;
  m.set_request(std::move(request));
  Send(m);
}

void H245Session::SendResponse(H245::ResponseMessage response) {
  H245::MultimediaSystemControlMessage m;
  m.set_response(std::move(response));
  Send(m);
}

void H245Session::SendCommand(H245::CommandMessage command) {
  H245::MultimediaSystemControlMessage m;
  m.set_command(std::move(command));
  Send(m);
}

void H245Session::SendIndication(H245::IndicationMessage indication) {
  H245::MultimediaSystemControlMessage m;
  m.set_indication(std::move(indication));
  Send(m);
}

}  // namespace h323
