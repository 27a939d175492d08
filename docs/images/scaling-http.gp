set terminal pngcairo size 1200,800 font 'DejaVu Sans,10'
set output 'scaling-http.png'
set title 'HTTP Digest: GetBytesAvailable calls per second by thread count'
set grid
set key bottom right
set xlabel 'threads (each its own context, session, connection)'
set ylabel 'calls per second'
set logscale x 2
set yrange [0:*]
plot 'scaling-http.dat' using 1:2 with linespoints lw 2 pt 7 lc rgb '#d62728' title 'library', '' using 1:3 with linespoints lw 2 pt 5 lc rgb '#1f77b4' title 'libcurl', '' using 1:4 with linespoints lw 2 pt 9 lc rgb '#2ca02c' title 'raw socket (floor) = emulator ceiling at that count', 99100.8 with lines lw 1 dt 2 lc rgb 'black' title 'emulator ceiling (most of 1, 8, 32 raw clients)'
