set terminal svg size 760,400 dynamic noenhanced font 'sans,12' background rgb 'white'
set output 'ratios-lua5.1.svg'
set title "lua5.1: the module's wall time over the floor's and over the Lua limit's (medians)"
set grid ytics
set style data histograms
set style histogram clustered gap 1
set style fill solid 0.85 border -1
set boxwidth 0.9
set ylabel 'ratio (1 = the same time)'
set yrange [0:*]
set key top right
$data << EOD
work "module/floor" "module/limit"
W1a 1.8436 1.0245
W1b 2.0020 1.0108
W1c 1.9804 1.0081
T1 1.6456 1.0120
S1a 1.0215 1.0630
S1b 1.2007 1.0692
S1c 1.1446 1.0284
W2 1.0516 1.0528
W3 1.0014 0.9863
W4 1.0599 1.0388
W2p 1.0222 1.0148
W3p 1.0832 1.0289
W4p 1.0746 1.0082
W3m 1.0875 1.0147
EOD
plot $data using 2:xtic(1) title columnheader(2) lc rgb '#4477aa', \
     '' using 3 title columnheader(3) lc rgb '#ee7733', \
     1 with lines dt 2 lc rgb 'black' notitle
