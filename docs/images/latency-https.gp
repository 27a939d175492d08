set terminal pngcairo size 1200,800 font 'DejaVu Sans,10'
set output 'latency-https.png'
set multiplot layout 2,2 title 'HTTPS Digest: latency distribution per operation (share of calls done within the time)'
set grid
set key bottom right
set xlabel 'latency (us, log scale)'
set ylabel 'share of calls'
set logscale x
set yrange [0:1]
set xrange [69.9714:3457.58]
set title 'GetBytesAvailable'
plot 'latency-https.dat' index 0 with lines lw 2 lc rgb '#d62728' title 'library', 'latency-https.dat' index 1 with lines lw 2 lc rgb '#1f77b4' title 'libcurl', 'latency-https.dat' index 2 with lines lw 2 lc rgb '#2ca02c' title 'raw socket (floor)'
set title 'GetBlockAttributes'
plot 'latency-https.dat' index 3 with lines lw 2 lc rgb '#d62728' title 'library', 'latency-https.dat' index 4 with lines lw 2 lc rgb '#1f77b4' title 'libcurl', 'latency-https.dat' index 5 with lines lw 2 lc rgb '#2ca02c' title 'raw socket (floor)'
set title 'WriteBlock 4 KiB'
plot 'latency-https.dat' index 6 with lines lw 2 lc rgb '#d62728' title 'library', 'latency-https.dat' index 7 with lines lw 2 lc rgb '#1f77b4' title 'libcurl', 'latency-https.dat' index 8 with lines lw 2 lc rgb '#2ca02c' title 'raw socket (floor)'
set title 'ReadBlock 4 KiB'
plot 'latency-https.dat' index 9 with lines lw 2 lc rgb '#d62728' title 'library', 'latency-https.dat' index 10 with lines lw 2 lc rgb '#1f77b4' title 'libcurl', 'latency-https.dat' index 11 with lines lw 2 lc rgb '#2ca02c' title 'raw socket (floor)'
unset multiplot
