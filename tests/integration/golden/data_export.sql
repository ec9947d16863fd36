INSERT INTO measurement ("time", "host", "s", "v") VALUES ('1970-01-01T00:00:01Z', 'a,b', 'x "y"', 1.5);
INSERT INTO measurement ("time", "host", "s", "v") VALUES ('1970-01-01T00:00:02Z', 'c d', 'plain', 2);
