# Draws results.png from the .dat files report.js writes.
# Usage: gnuplot -e "dir='bench/results'" bench/plot.gp
if (!exists("dir")) dir = "bench/results"

set terminal pngcairo size 1400,1500 font "sans,10"
set output dir."/results.png"
set datafile missing "?"
set style data histograms
set style histogram clustered gap 1
set style fill solid 0.8 border -1
set boxwidth 0.9
set xrange [-0.6:*]
set key top left
set grid ytics
set multiplot layout 3,2 title "Signalling server benchmarks (server on core 0, load generator on core 1)"

set title "Relay throughput, window 64 per pair (log scale)"
set ylabel "messages/s"
set logscale y
# Six cases, plain and wss: slanted, so that their names do not run together.
set xtics rotate by -25 font ",8"
plot dir."/throughput.dat" using 2:xtic(1) title "ours (C++)", \
     "" using 3 title "Node.js relay", \
     "" using 4 title "PeerJS server"
set xtics norotate font ""

set title "Round trip at 5,000/s over 200 pairs (log scale)"
set ylabel "microseconds"
plot dir."/round_trip.dat" using 2:xtic(1) title "p50", \
     "" using 3 title "p99"

unset logscale y
set title "Resident memory per idle registered peer (targets: 4 KiB plain, 20 KiB wss)"
set ylabel "bytes"
set yrange [0:*]
plot dir."/idle_memory.dat" using 2:xtic(1) title "ws", \
     "" using 3 title "wss (ECDSA)", \
     4096 with lines lw 2 dt 2 title "4 KiB target", \
     20480 with lines lw 2 dt 3 title "20 KiB target"

set title "Join of the 200th room member until all 199 are told\n(Node.js relay and PeerJS server: n/a, no rooms)"
set ylabel "milliseconds"
plot dir."/room_join.dat" using 2:xtic(1) title "median", \
     "" using 3 title "max"

set title "TLS handshakes (TLS 1.3 and WebSocket upgrade, 8 at once)"
set ylabel "connections/s"
set yrange [0:*]
plot dir."/handshake.dat" using 2:xtic(1) title "ECDSA full", \
     "" using 3 title "ECDSA resumed", \
     "" using 4 title "RSA full", \
     "" using 5 title "RSA resumed"

unset multiplot
