# Plots of kd_bench's figures (scripts/bench.sh runs this with the titles kd_bench wrote):
#   gnuplot -e "dir='build/bench'" bench/plots.gp
# reads dir/sweep.dat and dir/threads.dat, writes dir/sweep.png and dir/threads.png.
# sweep=0 or threads=0 skips a plot whose figures the run did not make.
if (!exists("dir")) dir = "."
if (!exists("sweep")) sweep = 1
if (!exists("threads")) threads = 1
if (!exists("sweep_title")) sweep_title = "Size sweep"
if (!exists("threads_title")) threads_title = "Thread scaling"
set terminal pngcairo size 1200,500 font ",10"
set grid
set key top left

if (sweep) {
set output dir."/sweep.png"
set multiplot layout 1,2 title sweep_title." (lower is better)" noenhanced
set logscale xy
set xlabel "M (reference points)"
set ylabel "seconds"
set format y "%g"
set title "build"
plot dir."/sweep.dat" using 1:2 with linespoints lw 2 title "ours", \
     "" using 1:3 with linespoints title "nanoflann", \
     "" using 1:4 with linespoints title "FLANN"
set title "1-NN of every query row"
plot dir."/sweep.dat" using 1:5 with linespoints lw 2 title "ours", \
     "" using 1:6 with linespoints title "nanoflann", \
     "" using 1:7 with linespoints title "FLANN"
unset multiplot
}

if (threads) {
set terminal pngcairo size 700,500 font ",10"
set output dir."/threads.png"
unset logscale
set logscale x 2
set xlabel "threads"
set ylabel "speed-up over one thread"
set title threads_title noenhanced
plot dir."/threads.dat" using 1:1 with lines dt 2 lc "gray" title "ideal", \
     "" using 1:2 with linespoints lw 2 title "ours: build", \
     "" using 1:3 with linespoints lw 2 title "ours: 1-NN", \
     "" using 1:4 with linespoints title "FLANN: 1-NN (cores = T)"
}
