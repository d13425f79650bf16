# The stack core (library kelto_h323): the public face at the top level
# (endpoint, connection, listener), the call machine in signalling/, the
# call's H.245 glue in h245/ and the endpoint's gatekeeper in ras/. These
# reach the connection or the endpoint, so they build with them; the rest of
# signalling/, h245/ and ras/ are libraries of their own, and so are the
# supplementary services in h450/, which reach the call only through their
# h323::h450::CallLink. Each library's include root holds its own headers
# only (OWN_HEADERS), so a library cannot include the core's.
add_subdirectory(signalling)
add_subdirectory(h450)
kelto_library(kelto_h323 OWN_HEADERS
  SOURCES
    connection.cpp connection.h
    endpoint.cpp endpoint.h endpoint_gatekeeper.cpp
    listener.cpp listener.h
    signalling/call_admission.cpp
    signalling/call_messages.cpp
    signalling/call_signalling.cpp signalling/call_signalling.h
    signalling/stack_thread.cpp signalling/stack_thread.h
    h245/negotiator_link.cpp h245/negotiator_link.h
    ras/gatekeeper_link.cpp ras/gatekeeper_link.h
  DEPS kelto_ras kelto_h323_h450 kelto_h323_signalling kelto_h323_h245 kelto_h323_media kelto_h323_net kelto_asn kelto_platform)
