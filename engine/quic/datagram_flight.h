// Keeps a flight of datagrams recoverable. ngtcp2 (0.12) arms no loss timer for packets that
// carry only DATAGRAM frames, and once they fill the congestion window it sends nothing but
// acknowledgements, which the peer never acknowledges in turn: if that whole flight is lost,
// nothing tells the sender so and it stops sending for good. Called before datagrams are
// written, this has the next packet carry a MAX_DATA frame whenever no loss timer runs (more
// credit for stream data, which the peer may leave unused); ngtcp2 retransmits that frame, so
// its packet arms the timer, and a timeout's probe gets the flight declared lost.
#pragma once

#include <ngtcp2/ngtcp2.h>

namespace hushway::quic {

inline void KeepDatagramFlightRecoverable(ngtcp2_conn* conn) {
  ngtcp2_conn_stat stat;
  ngtcp2_conn_get_conn_stat(conn, &stat);
  if (stat.loss_detection_timer != UINT64_MAX) return;
  // ngtcp2 announces new credit once it exceeds half the receive window.
  const uint64_t window = ngtcp2_conn_get_local_transport_params(conn)->initial_max_data;
  ngtcp2_conn_extend_max_offset(conn, window / 2 + 1);
}

}  // namespace hushway::quic
