"""A short tour of tesmo: fill the gaps of a small table with each imputer."""

import pickle
import warnings

import numpy as np
import pandas as pd

import tesmo
import dravik

np.set_printoptions(suppress=True)

df = pd.DataFrame(
    {
        "age": [34.0, np.nan, 51.0, 29.0, np.nan, 42.0],
        "income": [52_000.0, 61_000.0, np.nan, 38_500.0, 45_250.0, np.nan],
        "city": ["Lyon", "Porto", "nan", "Porto", "Lyon", "Porto"],  # "nan" marks a gap
    }
)

print("Input table:")
print(df, end="\n\n")

# Column means for numbers, the most frequent category for strings.
simple = tesmo.SimpleImputerRS(encoding="label")
print("SimpleImputerRS(encoding='label').fit_transform(df):")
print(simple.fit_transform(df), end="\n\n")

# Nearest neighbours: each gap gets the mean of the two closest rows that have
# a value there; "gower" compares the city labels as categories.
knn = tesmo.KnnImputerRS(k=2, metric="gower", encoding="label")
print("KnnImputerRS(k=2, metric='gower', encoding='label').fit_transform(df):")
print(knn.fit_transform(df), end="\n\n")

# A fitted imputer pickles to a few bytes and comes back equal.
restored = pickle.loads(pickle.dumps(simple))
print("pickled state:", simple.__getstate__().hex(" "))
print("restored imputer gives the same table:",
      restored.transform(df).equals(simple.transform(df)), end="\n\n")

# One fixed number everywhere; float64 arrays need no encoding at all.
X = df[["age", "income"]].to_numpy()
constant = tesmo.ConstantImputerRS(value=-1.0)
print("ConstantImputerRS(value=-1.0).fit_transform(X):")
print(constant.fit_transform(X), end="\n\n")

# One support vector machine per column: regression for numbers, classification
# for strings, each trained on the other columns (their gaps mean/mode-filled).
svm = tesmo.SVMImputerRS(kernel="rbf", encoding="label")
print("SVMImputerRS(kernel='rbf', encoding='label').fit_transform(df):")
print(svm.fit_transform(df), end="\n\n")

# Chained equations: each column predicted from the others, strings by category.
mice = tesmo.MiceRS(max_iter=5, encoding="label")
print("MiceRS(max_iter=5, encoding='label').fit_transform(df):")
print(mice.fit_transform(df), end="\n\n")

# One random forest per column predicts its gaps from the other columns
# (experimental: every fit says so in a warning). Same seed, same result.
with warnings.catch_warnings():
    warnings.simplefilter("ignore", UserWarning)
    forest = tesmo.MissForest(n_trees=10, min_samples_leaf=1, seed=0)
    print("MissForest(n_trees=10, min_samples_leaf=1, seed=0).fit_transform(X):")
    print(forest.fit_transform(X), end="\n\n")

# The Encoder shows the codes the imputers work with.
enc = dravik.Encoder()
codes, encoded_cols = enc.encode(df)
print("Encoder().encode(df): encoded columns", encoded_cols)
print(codes, end="\n\n")
print("decoded again:")
print(enc.decode(codes))
