# The stack core (library kelto_h323): the public face at the top level
# (endpoint, connection, listener, transport address), the call machine in
# signalling/ and the call's H.245 glue in h245/. Both reach the connection,
# so they build with it; the rest of signalling/ and h245/ are libraries of
# their own.
add_subdirectory(signalling)
kelto_library(kelto_h323
  SOURCES
    connection.cpp connection.h
    endpoint.cpp endpoint.h
    listener.cpp listener.h
    transport_address.cpp transport_address.h
    signalling/call_messages.cpp
    signalling/call_signalling.cpp signalling/call_signalling.h
    signalling/h225_fields.cpp signalling/h225_fields.h
    signalling/remote_party.cpp signalling/remote_party.h
    signalling/stack_thread.cpp signalling/stack_thread.h
    h245/negotiator_link.cpp h245/negotiator_link.h
  DEPS kelto_h323_signalling kelto_h323_h245 kelto_h323_media kelto_h323_net kelto_asn kelto_platform)
