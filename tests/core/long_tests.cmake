# The core's longest cases start first: on a machine of few cores, one started last runs alone
# at the end of the stage (ctest orders by COST while it has no times of an earlier run). The
# costs are rough seconds under the 32-bit emulator on two cores, which orders them as the
# sanitizers do; a name missing from a build is passed over.
set_tests_properties(core.MetricThreads.SameOutputsForEveryThreadCount PROPERTIES COST 190)
set_tests_properties(core.ThreadedNearest.TreeWithNaN PROPERTIES COST 70)
set_tests_properties(core.FastBuildThreads.LongRangesSplitOnSeveralThreadsGiveThePlainTree
                     core.IndexBuild.SampledMediansGiveThePlainIndex
                     core.IndexKnn.RunsOfCopiesAmongOtherPointsGiveTheBruteForceAnswers
                     PROPERTIES COST 25)
set_tests_properties(core.IndexRangeBatch.TimeSeriesOnThreads
                     core.FastBuildThreads.SameTreeForEveryThreadCount
                     core.IndexKnn.CopiesGiveTheSameAnswersOnTheIndexAndTheTree
                     core.Shapes/KnnOnThreads.AsOnOneThreadAndTheBruteForce/grid
                     core.Shapes/KnnOnThreads.AsOnOneThreadAndTheBruteForce/time_series
                     PROPERTIES COST 12)
