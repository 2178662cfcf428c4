set terminal svg size 760,400 dynamic noenhanced font 'sans,12' background rgb 'white'
set output 'ratios-luajit.svg'
set title "luajit: the module's wall time over the floor's and over the Lua limit's (medians)"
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
W1a 1.5072 1.0017
W1b 1.5885 1.0342
W1c 1.5861 0.9959
T1 1.4251 0.9986
S1a 1.0030 1.0012
S1b 0.9758 0.9984
S1c 0.9692 0.9960
W2 1.0317 1.0228
W3 1.0147 0.9973
W4 1.0786 1.0334
W2p 1.1273 1.0256
W3p 0.9639 0.9839
W4p 1.0698 1.0442
W3m 1.1016 1.0320
EOD
plot $data using 2:xtic(1) title columnheader(2) lc rgb '#4477aa', \
     '' using 3 title columnheader(3) lc rgb '#ee7733', \
     1 with lines dt 2 lc rgb 'black' notitle
