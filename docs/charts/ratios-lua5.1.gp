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
W1a 1.8532 1.0331
W1b 2.0175 1.0310
W1c 1.9940 1.0210
T1 1.6469 0.9885
S1a 0.9753 1.0216
S1b 1.1443 1.0450
S1c 1.1285 1.0383
W2 1.0180 1.0168
W3 1.1438 1.0135
W4 1.0814 1.0147
W2p 1.0695 1.0546
W3p 1.0370 0.9706
W4p 1.0723 1.0637
W3m 1.0707 1.0032
EOD
plot $data using 2:xtic(1) title columnheader(2) lc rgb '#4477aa', \
     '' using 3 title columnheader(3) lc rgb '#ee7733', \
     1 with lines dt 2 lc rgb 'black' notitle
