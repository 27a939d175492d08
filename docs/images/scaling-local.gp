set terminal pngcairo size 1200,800 font 'DejaVu Sans,10'
set output 'scaling-local.png'
set title 'local channel: GetBytesAvailable calls per second by thread count'
set grid
set key bottom right
set xlabel 'threads (each its own context, session, connection)'
set ylabel 'calls per second'
set logscale x 2
set yrange [0:*]
plot 'scaling-local.dat' using 1:2 with linespoints lw 2 pt 7 lc rgb '#d62728' title 'library', '' using 1:4 with linespoints lw 2 pt 9 lc rgb '#2ca02c' title 'plain socket client (floor) = emulator ceiling at that count'
