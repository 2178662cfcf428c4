set terminal svg size 760,420 dynamic noenhanced font 'sans,12' background rgb 'white'
set output 'async-luajit.svg'
set title "luajit: one-row queries/s against queries in flight, asynchronous and blocking"
set grid ytics
set logscale x 2
set xlabel 'coroutines in flight (asynchronous) / connections in turn (blocking)'
set ylabel 'queries/s'
set yrange [0:*]
set key center right
$f1 << EOD
1 11650.0000 10926.0000
8 11685.0000 53395.0000
64 11553.0000 53328.0000
EOD
$f2 << EOD
1 13533.0000 12917.0000
8 13775.0000 47732.0000
64 13308.0000 47509.0000
EOD
$f3 << EOD
1 11357.0000 10195.0000
8 11739.0000 47825.0000
64 11325.0000 49219.0000
EOD
set xtics (1, 8, 64)
set xrange [0.666667:96]
plot $f1 using 1:3 with linespoints lw 2 pt 7 lc rgb '#4477aa' title 'W2 async', \
     $f1 using 1:2 with linespoints lw 1 pt 6 dt 2 lc rgb '#4477aa' title 'W2 blocking', \
     $f2 using 1:3 with linespoints lw 2 pt 7 lc rgb '#ee7733' title 'W2p async', \
     $f2 using 1:2 with linespoints lw 1 pt 6 dt 2 lc rgb '#ee7733' title 'W2p blocking', \
     $f3 using 1:3 with linespoints lw 2 pt 7 lc rgb '#228833' title 'W2s async', \
     $f3 using 1:2 with linespoints lw 1 pt 6 dt 2 lc rgb '#228833' title 'W2s blocking'
