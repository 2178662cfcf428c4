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
W1a 1.5881 1.0189
W1b 1.6051 1.0112
W1c 1.6855 1.0074
T1 1.4093 0.9911
S1a 0.9901 1.0011
S1b 0.9895 1.0031
S1c 0.9850 0.9979
W2 1.0077 0.9994
W3 0.9909 0.9955
W4 1.0538 1.0192
W2p 1.0608 1.0524
W3p 1.0189 1.0043
W4p 1.0640 1.0567
W3m 1.0896 1.0136
EOD
plot $data using 2:xtic(1) title columnheader(2) lc rgb '#4477aa', \
     '' using 3 title columnheader(3) lc rgb '#ee7733', \
     1 with lines dt 2 lc rgb 'black' notitle
