# The stack core: Q.931/TPKT (signalling/), endpoint, connection, call
# signalling and listeners (library kelto_h323).
add_subdirectory(signalling)
kelto_library(kelto_h323
  SOURCES
    call_signalling.cpp call_signalling.h
    connection.cpp connection.h
    endpoint.cpp endpoint.h
    guid.cpp guid.h
    listener.cpp listener.h
    negotiator_link.cpp negotiator_link.h
    signal_pdu.cpp signal_pdu.h
    transport_address.cpp transport_address.h
  DEPS kelto_h323_signalling kelto_h323_h245 kelto_h323_media kelto_h323_net kelto_asn kelto_platform)
