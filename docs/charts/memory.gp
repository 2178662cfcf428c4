set terminal svg size 760,420 dynamic noenhanced font 'sans,12' background rgb 'white'
set output 'memory.svg'
set title "The module's peak memory (RSS) against the rows read, stored and streamed"
set grid ytics
set logscale xy
set xlabel 'rows in the result'
set ylabel 'peak RSS, MiB'
set format x '%.0s%c'
set key top left
$s1 << EOD
10000 10.0273
30000 14.3906
100000 30.1289
300000 75.4258
1000000 233.7734
EOD
$s2 << EOD
10000 7.8281
30000 7.8242
100000 7.7891
300000 7.8008
1000000 7.7422
EOD
$s3 << EOD
10000 10.3672
30000 14.8594
100000 30.6250
300000 75.7773
1000000 234.2305
EOD
$s4 << EOD
10000 8.2148
30000 8.2383
100000 8.2109
300000 8.2461
1000000 8.2031
EOD
plot $s1 using 1:2 with linespoints lw 2 pt 7 dt 1 lc rgb '#4477aa' title 'lua5.1 stored', \
     $s2 using 1:2 with linespoints lw 2 pt 7 dt 2 lc rgb '#4477aa' title 'lua5.1 streamed', \
     $s3 using 1:2 with linespoints lw 2 pt 7 dt 1 lc rgb '#ee7733' title 'luajit stored', \
     $s4 using 1:2 with linespoints lw 2 pt 7 dt 2 lc rgb '#ee7733' title 'luajit streamed'
