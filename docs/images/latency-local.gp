set terminal pngcairo size 1200,800 font 'DejaVu Sans,10'
set output 'latency-local.png'
set multiplot layout 2,2 title 'local channel: latency distribution per operation (share of calls done within the time)'
set grid
set key bottom right
set xlabel 'latency (us, log scale)'
set ylabel 'share of calls'
set logscale x
set yrange [0:1]
set xrange [65.8872:850.924]
set title 'GetBytesAvailable'
plot 'latency-local.dat' index 0 with lines lw 2 lc rgb '#d62728' title 'library', 'latency-local.dat' index 1 with lines lw 2 lc rgb '#2ca02c' title 'plain socket client (floor)'
set title 'GetBlockAttributes'
plot 'latency-local.dat' index 2 with lines lw 2 lc rgb '#d62728' title 'library', 'latency-local.dat' index 3 with lines lw 2 lc rgb '#2ca02c' title 'plain socket client (floor)'
set title 'WriteBlock 4 KiB'
plot 'latency-local.dat' index 4 with lines lw 2 lc rgb '#d62728' title 'library', 'latency-local.dat' index 5 with lines lw 2 lc rgb '#2ca02c' title 'plain socket client (floor)'
set title 'ReadBlock 4 KiB'
plot 'latency-local.dat' index 6 with lines lw 2 lc rgb '#d62728' title 'library', 'latency-local.dat' index 7 with lines lw 2 lc rgb '#2ca02c' title 'plain socket client (floor)'
unset multiplot
