module qo/gotypesref

go 1.19
