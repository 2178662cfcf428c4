set terminal svg size 760,420 dynamic noenhanced font 'sans,12' background rgb 'white'
set output 'async-lua5.1.svg'
set title "lua5.1: one-row queries/s against queries in flight, asynchronous and blocking"
set grid ytics
set logscale x 2
set xlabel 'coroutines in flight (asynchronous) / connections in turn (blocking)'
set ylabel 'queries/s'
set yrange [0:*]
set key center right
$f1 << EOD
1 11758.0000 10740.0000
8 11172.0000 47043.0000
64 10990.0000 48286.0000
EOD
$f2 << EOD
1 13445.0000 12303.0000
8 13510.0000 44782.0000
64 13262.0000 43885.0000
EOD
$f3 << EOD
1 11423.0000 10402.0000
8 11241.0000 43597.0000
64 10802.0000 42981.0000
EOD
set xtics (1, 8, 64)
set xrange [0.666667:96]
plot $f1 using 1:3 with linespoints lw 2 pt 7 lc rgb '#4477aa' title 'W2 async', \
     $f1 using 1:2 with linespoints lw 1 pt 6 dt 2 lc rgb '#4477aa' title 'W2 blocking', \
     $f2 using 1:3 with linespoints lw 2 pt 7 lc rgb '#ee7733' title 'W2p async', \
     $f2 using 1:2 with linespoints lw 1 pt 6 dt 2 lc rgb '#ee7733' title 'W2p blocking', \
     $f3 using 1:3 with linespoints lw 2 pt 7 lc rgb '#228833' title 'W2s async', \
     $f3 using 1:2 with linespoints lw 1 pt 6 dt 2 lc rgb '#228833' title 'W2s blocking'
